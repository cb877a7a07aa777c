/*
 * Keeps routes in a tree keyed by path segment and turns a request into one handler call or one
 * fallback answer. Adding a route splits its pattern and walks the tree, creating nodes as needed;
 * a request's path is split the same way and matched by a recursive search that backtracks. The
 * search looks at the path alone, and the method is picked afterwards from the node it settled on.
 * A flat list of the routes is kept beside the tree so that one router can be merged into another.
 */
#include "net/router.h"

#include "net/path_param.h"

#include <fmt/format.h>

#include <cstdlib>

#include "common/console.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "net/shape.h"

namespace net {

struct Router::Node {
  // The transparent comparator lets the search look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> capture;  // "{name}"
  std::string capture_name;
  std::map<std::string, Bound> rest_methods;  // "{*name}" ending here
  std::string rest_name;
  Fallback rest_fallback = nullptr;
  std::map<std::string, Bound> methods;  // the pattern ends here
  Fallback fallback = nullptr;           // the method fallback of this path
};

namespace {

// A table that names one method and path twice is a fault of the program, not of a
// request: the server does not start with it.
[[noreturn]] void duplicate_route(std::string_view method, std::string_view pattern) {
  common::err_line(fmt::format("Two routes for {} {}", method, pattern));
  std::abort();
}

// Empty segments are kept: "/" gives one empty segment and "/a/" gives "a" and "", so a trailing
// slash makes a different path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Match {
  const std::map<std::string, Router::Bound>* methods = nullptr;
  Fallback fallback = nullptr;
  PathParams params;
};

// On false, `params` is as the caller passed it, which lets the caller try its next alternative.
bool find(const Router::Node& node, const std::vector<std::string_view>& segs, std::size_t at, std::string_view rest,
          PathParams& params, Match& out);

}  // namespace

std::optional<std::string_view> PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : items) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

OrRefusal<std::string> PathParams::decoded(std::string_view name) const {
  const std::string_view raw = get(name).value_or(std::string_view());
  auto text = decode_path_param(raw);
  if (!text) {
    return Refusal::text(400, net::path_param_error(raw));
  }
  return std::move(*text);
}

namespace {

// `rest` is the unmatched text of the path from segment `at` on.
bool find(const Router::Node& node, const std::vector<std::string_view>& segs, std::size_t at, std::string_view rest,
          PathParams& params, Match& out) {
  if (at == segs.size()) {
    // A node that is only a prefix of longer patterns is no match. With "/a/b/c" and "/{x}/b"
    // routed, "/a/b" fails here under the literal "a" and is found again through the capture.
    if (node.methods.empty()) return false;
    out.methods = &node.methods;
    out.fallback = node.fallback;
    out.params = params;
    return true;
  }
  const std::string_view seg = segs[at];
  // Drops the segment and its slash: "a/b/c" becomes "b/c". The last segment has no slash after
  // it, so it leaves an empty rest.
  const std::string_view after = at + 1 < segs.size() ? rest.substr(seg.size() + 1) : std::string_view();
  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    if (find(*it->second, segs, at + 1, after, params, out)) return true;
  }
  if (node.capture && !seg.empty()) {
    params.items.emplace_back(node.capture_name, std::string(seg));
    if (find(*node.capture, segs, at + 1, after, params, out)) return true;
    // Undoes the capture of the failed branch, or it would show up in a later match.
    params.items.pop_back();
  }
  // Tried last, so a full match through a literal or a single capture wins over the rest capture.
  if (!node.rest_methods.empty() && !rest.empty()) {
    out.methods = &node.rest_methods;
    out.fallback = node.rest_fallback;
    out.params = params;
    out.params.items.emplace_back(node.rest_name, std::string(rest));
    return true;
  }
  return false;
}

std::string allow_text(const std::map<std::string, Router::Bound>& methods) {
  std::string out;
  for (const auto& [m, h] : methods) {
    // The map is sorted, so GET and POST routes give "GET,HEAD,POST".
    out += (out.empty() ? "" : ",") + m;
    if (m == "GET" && !methods.contains("HEAD")) out += ",HEAD";
  }
  return out;
}

}  // namespace

Router::Router(Fallback path_fallback, Fallback method_fallback)
    : root_(std::make_shared<Node>()), path_fallback_(path_fallback), method_fallback_(method_fallback) {}

void Router::add(std::string_view method, std::string_view pattern, Bound handler, Fallback method_fallback) {
  // Copies the handler before it is moved into the tree below, and keeps a null fallback as null
  // so that merge can tell it from an explicit one.
  entries_.push_back({std::string(method), std::string(pattern), handler, method_fallback});
  const Fallback fallback = method_fallback ? method_fallback : method_fallback_;
  Node* node = root_.get();
  const auto segs = segments(pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string_view seg = segs[i];
    if (seg.starts_with("{*") && seg.ends_with('}') && i + 1 == segs.size()) {
      // Cuts "{*" and "}": "{*path}" has 7 characters, and 4 from position 2 give "path".
      node->rest_name = std::string(seg.substr(2, seg.size() - 3));
      if (!node->rest_methods.emplace(std::string(method), std::move(handler)).second) {
        duplicate_route(method, pattern);
      }
      node->rest_fallback = fallback;
      return;
    }
    if (seg.starts_with('{') && seg.ends_with('}')) {
      if (!node->capture) node->capture = std::make_unique<Node>();
      node->capture_name = std::string(seg.substr(1, seg.size() - 2));
      node = node->capture.get();
      continue;
    }
    auto& child = node->literals[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (!node->methods.emplace(std::string(method), std::move(handler)).second) duplicate_route(method, pattern);
  // The fallback belongs to the path, not to one method: the route added last sets it for all of
  // them.
  node->fallback = fallback;
}

void Router::merge(const Router& other) {
  for (const auto& e : other.entries_) {
    // The other router's default is passed explicitly, since add would otherwise fill in this
    // router's own.
    add(e.method, e.pattern, e.handler, e.method_fallback ? e.method_fallback : other.method_fallback_);
  }
}

Async<Response> Router::route(Request request) const {
  // `segs` and `rest` are views into this string, so it must outlive the search.
  const std::string path = request.path.empty() ? "/" : request.path;
  const auto segs = segments(path);
  std::string_view rest = path;
  rest.remove_prefix(1);
  PathParams params;
  Match match;
  if (!find(*root_, segs, 0, rest, params, match)) {
    co_return path_fallback_(request.method, path);
  }
  auto it = match.methods->find(request.method);
  // An explicit HEAD route comes first; a GET handler used instead still sees "HEAD" as the
  // request's method.
  if (it == match.methods->end() && request.method == "HEAD") it = match.methods->find("GET");
  if (it == match.methods->end()) {
    Response answer = match.fallback(request.method, path);
    // An "allow" header set by the fallback itself is kept.
    if (!answer.headers.has("allow")) answer.headers.set("allow", allow_text(*match.methods));
    co_return answer;
  }
  // Refers into the tree, so the router must live until the handler's coroutine ends.
  const Bound& handler = it->second;
  co_return co_await handler(std::move(request), std::move(match.params));
}

Handler Router::handler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](Request request) -> Async<Response> {
    co_return co_await router->route(std::move(request));
  };
}

Handler with_json_body_limit(Handler inner, std::size_t bytes) {
  return [inner = std::move(inner), bytes](Request request) -> Async<Response> {
    // Set before `inner` runs, so with nested wrappers the innermost limit holds.
    request.json_body_limit = JsonBodyLimit{bytes};
    co_return co_await inner(std::move(request));
  };
}

}  // namespace net
