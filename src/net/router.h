// Request routing: methods and path patterns to handlers, with the fallbacks of the answer
// shape (net/shape.h) for paths that no route names and for methods a named path does not
// route.
//
// A pattern is literal text in which a segment "{name}" captures one non-empty path
// segment and a final segment "{*name}" captures the non-empty rest, slashes included. A
// literal segment wins over a capture at the same place whatever the order of
// registration; paths match exactly (no trailing-slash or case folding). HEAD is answered
// by a path's GET handler (the server leaves the body out). When a method fallback
// answers, the router adds an "Allow" header naming the path's methods. Captures are
// handed over as received, not percent-decoded.
//
// The applications serve tables of rows (net/route_row.h) through this router. A built
// router is immutable and may serve from any number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/async.h"
#include "net/http_server.h"
#include "net/http_types.h"
#include "net/refusal.h"

namespace net {

// The captures of a request's path, by the names of its pattern.
struct PathParams {
  std::vector<std::pair<std::string, std::string>> items;
  std::optional<std::string_view> get(std::string_view name) const;
  // The capture percent-decoded; 400 with the plain-text reason "Failed to decode param
  // '<raw>'" when an escape is broken or the bytes are not UTF-8 (a missing capture reads
  // as the empty text).
  OrRefusal<std::string> decoded(std::string_view name) const;
};

// A fallback: the answer for the request's method and path.
using Fallback = Response (*)(std::string_view method, std::string_view path);

class Router {
 public:
  using Bound = std::function<Async<Response>(Request, PathParams)>;

  // `path_fallback` answers paths that no route names; `method_fallback` answers a method
  // that a named path does not route, unless the path was added with a fallback of its own.
  Router(Fallback path_fallback, Fallback method_fallback);

  // Adds a route. A second route for the same method and pattern (captures named alike or
  // not) ends the process with a line naming it: a table must name each route once.
  void add(std::string_view method, std::string_view pattern, Bound handler, Fallback method_fallback = nullptr);
  // Adds every route of `other`, each path keeping the method fallback it had there.
  void merge(const Router& other);

  Async<Response> route(Request request) const;
  // The router as a server handler (the router is shared, not copied).
  static Handler handler(std::shared_ptr<const Router> router);

  struct Node;

 private:
  struct Entry {
    std::string method;
    std::string pattern;
    Bound handler;
    Fallback method_fallback;
  };
  std::shared_ptr<Node> root_;
  std::vector<Entry> entries_;  // as added, for merge
  Fallback path_fallback_;
  Fallback method_fallback_;
};

// Every request through `inner` with the JSON body limit `bytes` attached (the launcher's
// and the setup wizard's larger limit).
Handler with_json_body_limit(Handler inner, std::size_t bytes);

}  // namespace net
