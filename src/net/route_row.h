// The row contract of a route table: every row declares its body, who may call it and
// where its handler runs, and the router keeps all three before the handler's first line.
//
// Serving one row: (1) the row's body codec reads and judges the body, so a body that is
// too large, of the wrong type, malformed or not the record is answered (413, 415, 400,
// 422) whoever sends it; (2) the application's gate judges the caller for the row's
// `Gate` (401, 403); (3) unless the row runs on the I/O thread, the request moves to a
// blocking-pool thread, gate included; (4) the handler is called with one `Call`: the
// state, the request (its body taken by the codec), the decoded body, the path captures
// and the admitted caller. A handler therefore never looks its caller up, cannot pass
// another gate than its row's, and may block unless its row says otherwise.
//
// A pool row may also name a step from memory (`MemoryFn`): the router tries it on the I/O
// thread after (1) and (2), with the call the handler would get, when the gate answers
// there from its caches; the step answers, or passes and the request moves to the pool
// for the handler with the caller already admitted (the gate is not asked twice). When
// the gate cannot answer from its caches the step is skipped and the row is served as any
// pool row: the handler answers every request the step may answer, alike.
//
// The caller is the application's own type (the dashboard's is an account): this layer
// knows nothing of users. Tables are built once at start-up and read from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/refusal.h"
#include "net/router.h"

namespace net {

// Who may call a route. kSignedIn and above: a signed-in caller the application lets
// through (the dashboard: its project gate too), with at least that role; kTokenHolder: the
// holder of a token (a session does not count there), checked by the application's gate or,
// where the token names the row's resource, by the handler.
enum class Gate { kAnyone, kTokenHolder, kSignedIn, kExecutor, kAdmin, kSuperAdmin };

// Where a row's handler runs. kBlockingPool (every row unless it says otherwise): on a
// blocking-pool thread from its first line to its last, gate included. kIoThread: on an
// I/O thread, for a handler that answers from memory and hands any blocking work to the
// pool itself (net/blocking.h); the gate answers from its caches there when it can.
enum class Runs { kBlockingPool, kIoThread };

// The body codec of a row that reads no body: whatever was sent is left unread.
struct NoBody {
  static OrRefusal<NoBody> from_request(Request&) { return NoBody{}; }
};

// The body codec of a row that takes the bytes as sent (no charset, encoding or JSON check).
struct RawBody {
  std::string bytes;
  static OrRefusal<RawBody> from_request(Request& request) { return RawBody{std::move(request.body)}; }
};
// The record codecs are net::JsonObject<T> (strict) and net::ObjectJson<T> (object or
// nothing), net/json_extract.h; a codec is any type with `static OrRefusal<Codec>
// from_request(Request&)`.

// A gate's verdict on one request: the caller it let through, or the refusal to answer.
template <class Caller>
using Admission = common::Result<Caller, Response>;

// The verdict of a gate that only refuses: its refusal, else an empty caller.
template <class Caller>
Admission<Caller> admission_of(std::optional<Response> refused) {
  if (refused) return std::move(*refused);
  return Caller{};
}

// What a handler of a table over `State` is called with.
template <class State, class Caller, class Body = NoBody>
struct Call {
  std::shared_ptr<State> state;
  Request request;  // its body taken by the codec, unless the codec reads none
  Body body;
  PathParams params;
  Caller caller;  // admitted by the row's gate; empty for a row open to anyone

  // The row's gate run again, for a handler that acts for its caller after a long wait
  // (the account or its role may have changed meanwhile). Blocking.
  Admission<Caller> recheck() const { return gate_again ? gate_again() : Admission<Caller>(caller); }
  std::function<Admission<Caller>()> gate_again;
};

// The one signature of a route handler of a table over `State` with body codec `Body`.
template <class State, class Caller, class Body = NoBody>
using CallFn = Async<Response>(Call<State, Caller, Body> call);

// A row's step from memory: the answer its handler would give, made from what the state
// already holds, or nothing to hand the call to the handler. It runs on an I/O thread and
// so never waits: no lock another thread may hold for long, no database, process or
// network (a stat of a local file is fine, as in a gate's caches).
template <class State, class Caller, class Body = NoBody>
using MemoryFn = std::optional<Response>(const Call<State, Caller, Body>& call);

// An application's gate: the verdict on a request for a row's `gate`. `check` may block
// (the router calls it on the blocking pool); a gate that knows accounts answers the caller
// it admits, one that admits no account (a token, a plain check) may answer only its
// refusal. `cached`, when given, answers the same from caches alone (it may stat files), or
// nothing when the caches cannot answer; the router asks it first for an I/O-thread row.
template <class State, class Caller>
struct GateCheck {
  class Check {
   public:
    using Admits = Admission<Caller> (*)(State& state, const Headers& headers, Gate gate);
    using Refuses = std::optional<Response> (*)(State& state, const Headers& headers, Gate gate);
    Check(Admits admits) : admits_(admits) {}
    Check(Refuses refuses) : refuses_(refuses) {}
    Admission<Caller> operator()(State& state, const Headers& headers, Gate gate) const {
      return admits_ != nullptr ? admits_(state, headers, gate) : admission_of<Caller>(refuses_(state, headers, gate));
    }

   private:
    Admits admits_ = nullptr;
    Refuses refuses_ = nullptr;
  };
  Check check;
  std::optional<Admission<Caller>> (*cached)(State& state, const Headers& headers, Gate gate) = nullptr;
};

template <class State, class Caller>
struct BoundRow;

// How a row of handler type `Fn` is served; defined below for CallFn handlers.
template <class State, class Caller, class Fn>
struct RowServe;

// The body codec a handler of type `Fn` is called with.
template <class Fn>
struct CallBody;
template <class State, class Caller, class Body>
struct CallBody<CallFn<State, Caller, Body>> {
  using type = Body;
  using Memory = MemoryFn<State, Caller, Body>;
};

// One row of a route table over `State`: method, pattern, handler, gate and thread. The
// handler's parameter names the row's body codec.
template <class State, class Caller>
struct RouteRow {
  using Serve = Async<Response> (*)(const BoundRow<State, Caller>& bound, Request request, PathParams params);
  using Erased = void (*)();

  template <class Fn>
  RouteRow(std::string_view method, std::string_view pattern, Fn* handler, Gate gate = Gate::kAnyone,
           Runs runs = Runs::kBlockingPool)
      : method(method),
        pattern(pattern),
        gate(gate),
        runs(runs),
        reads_body(!std::is_same_v<typename CallBody<Fn>::type, NoBody>),
        serve(&RowServe<State, Caller, Fn>::serve),
        erased(reinterpret_cast<Erased>(handler)) {}
  // A pool row whose handler `from_memory` is tried for first (see MemoryFn).
  template <class Fn>
  RouteRow(std::string_view method, std::string_view pattern, Fn* handler, Gate gate,
           typename CallBody<Fn>::Memory* from_memory)
      : RouteRow(method, pattern, handler, gate) {
    memory = reinterpret_cast<Erased>(from_memory);
  }

  // A handler of any type as one comparable value (an Erased value stays itself).
  template <class Fn>
  static Erased erase(Fn* handler) {
    return reinterpret_cast<Erased>(handler);
  }
  // Whether this row names `handler`.
  template <class Fn>
  bool names(Fn* handler) const {
    return erased == erase(handler);
  }
  // The handler, as the type its serve was made for.
  template <class Fn>
  Fn* handler() const {
    return reinterpret_cast<Fn*>(erased);
  }

  std::string_view method;
  std::string_view pattern;
  Gate gate;
  Runs runs;
  bool reads_body;  // its codec reads the body (any but NoBody)
  Serve serve;
  Erased erased;            // the handler; only `serve` knows its type
  Erased memory = nullptr;  // the step from memory, of the handler's Call; none for most rows
};

// A row bound to the state and gate of the application that serves it.
template <class State, class Caller>
struct BoundRow {
  RouteRow<State, Caller> row;
  std::shared_ptr<State> state;
  GateCheck<State, Caller> gate;
};

// The row's gate as its caches answer it on this thread; nothing when they cannot.
template <class State, class Caller>
std::optional<Admission<Caller>> cached_verdict(const BoundRow<State, Caller>& bound, const Headers& headers) {
  const Gate g = bound.row.gate;
  if (g == Gate::kAnyone) return Admission<Caller>(Caller{});
  if (bound.gate.cached == nullptr) return std::nullopt;
  return bound.gate.cached(*bound.state, headers, g);
}

// The row's gate, then `then(caller)`, each where the row says; a refusal of the gate is
// the answer. The gate is asked from the thread the handler runs on, or from the I/O
// thread where its caches answer for an I/O-thread row or one with `from_memory`, which is
// then tried there before `then` moves to the pool.
template <class State, class Caller>
Async<Response> gate_then(const BoundRow<State, Caller>& bound, const Headers& headers,
                          std::function<Async<Response>(Caller)> then,
                          std::function<std::optional<Response>(const Caller&)> from_memory = {}) {
  const Gate g = bound.row.gate;
  auto judge = [&]() -> Admission<Caller> {
    if (g == Gate::kAnyone) return Caller{};
    return bound.gate.check(*bound.state, headers, g);
  };
  if (bound.row.runs == Runs::kIoThread) {
    std::optional<Admission<Caller>> verdict = cached_verdict(bound, headers);
    if (!verdict) {
      std::function<void()> job = [&] { verdict = judge(); };
      if (!co_await run_blocking(std::move(job)) || !verdict) co_return Refusal::status(500).to_response();
    }
    if (!verdict->ok()) co_return std::move(*verdict).error();
    co_return co_await then(std::move(*verdict).value());
  }
  std::optional<Admission<Caller>> admitted;
  if (from_memory) {
    admitted = cached_verdict(bound, headers);
    if (admitted) {
      if (!admitted->ok()) co_return std::move(*admitted).error();
      if (std::optional<Response> answer = from_memory(admitted->value())) co_return std::move(*answer);
    }
  }
  std::optional<Response> out;
  std::function<Async<void>()> make = [&]() -> Async<void> {
    Admission<Caller> verdict = admitted ? std::move(*admitted) : judge();
    if (!verdict.ok()) {
      out = std::move(verdict).error();
      co_return;
    }
    out = co_await then(std::move(verdict).value());
  };
  if (co_await run_on_blocking_pool(std::move(make)) && out) co_return std::move(*out);
  co_return Refusal::status(500).to_response();
}

template <class State, class Caller, class Body>
struct RowServe<State, Caller, CallFn<State, Caller, Body>> {
  static Async<Response> serve(const BoundRow<State, Caller>& bound, Request request, PathParams params) {
    auto body = Body::from_request(request);
    if (!body) co_return body.error().to_response();
    Call<State, Caller, Body> call{bound.state, std::move(request), std::move(*body), std::move(params), Caller{}, {}};
    if (bound.row.gate != Gate::kAnyone) {
      call.gate_again = [state = bound.state, gate = bound.gate, g = bound.row.gate, headers = call.request.headers] {
        return gate.check(*state, headers, g);
      };
    }
    CallFn<State, Caller, Body>* fn = bound.row.template handler<CallFn<State, Caller, Body>>();
    std::function<Async<Response>(Caller)> then = [&call, fn](Caller caller) -> Async<Response> {
      call.caller = std::move(caller);
      co_return co_await fn(std::move(call));
    };
    std::function<std::optional<Response>(const Caller&)> from_memory;
    if (bound.row.memory != nullptr) {
      auto* memory = reinterpret_cast<MemoryFn<State, Caller, Body>*>(bound.row.memory);
      from_memory = [&call, memory](const Caller& caller) {
        call.caller = caller;
        return memory(call);
      };
    }
    const Headers headers = call.request.headers;
    co_return co_await gate_then(bound, headers, std::move(then), std::move(from_memory));
  }
};

// Serves one request for `bound`.
template <class State, class Caller>
Async<Response> serve_row(const BoundRow<State, Caller>& bound, Request request, PathParams params) {
  return bound.row.serve(bound, std::move(request), std::move(params));
}

// Adds every row of `rows` to `router`, each gated by `gate` over `state`.
template <class State, class Caller>
void add_rows(Router& router, std::shared_ptr<State> state, std::span<const RouteRow<State, Caller>> rows,
              GateCheck<State, Caller> gate) {
  for (const RouteRow<State, Caller>& row : rows) {
    auto bound = std::make_shared<const BoundRow<State, Caller>>(BoundRow<State, Caller>{row, state, gate});
    router.add(row.method, row.pattern, [bound](Request request, PathParams params) {
      return serve_row(*bound, std::move(request), std::move(params));
    });
  }
}

}  // namespace net
