/*
 * Keeps the server's bookkeeping for stopping and for limits, and builds and checks the parts of
 * HTTP messages that need no socket. admit_peer gives a new connection its places, if need be by
 * closing one that expose registered and settle has not yet taken out. add, remove and begin_stop
 * together find the moment when the last connection has ended during a stop. Callbacks are taken
 * out under a lock but run after it is released, so they can call back into the same object
 * without deadlock.
 */
#include "net/http_server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/console.h"

#include "net/http_date.h"
#include "net/http_session.h"

namespace net {

// Held through a shared_ptr, so it outlives the GracefulStop for anyone who obtained it from
// state().
struct GracefulStop::State {
  std::mutex mu;
  bool requested = false;                        // guarded by mu
  std::vector<std::function<void()>> listeners;  // guarded by mu
};

GracefulStop::GracefulStop() : state_(std::make_shared<State>()) {}
GracefulStop::~GracefulStop() = default;

void GracefulStop::request() {
  std::vector<std::function<void()>> to_call;
  {
    std::lock_guard lock(state_->mu);
    // A repeated request returns before anything is called, so a stored listener runs at most
    // once.
    if (state_->requested) return;
    state_->requested = true;
    to_call.swap(state_->listeners);
  }
  for (auto& f : to_call) f();
}

bool GracefulStop::requested() const {
  std::lock_guard lock(state_->mu);
  return state_->requested;
}

namespace {

// A limit from `lookup`: absent when the variable is not set; digits only, within 1..max.
common::Result<std::optional<std::uint64_t>> limit_var(
    const std::function<std::optional<std::string>(std::string_view)>& lookup, std::string_view name,
    std::uint64_t max) {
  const std::optional<std::string> text = lookup(name);
  if (!text) return std::optional<std::uint64_t>();
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, ec] = std::from_chars(text->data(), end, value);
  const bool digits_only = !text->empty() && (*text)[0] != '-' && (*text)[0] != '+';
  // from_chars stops at the first character that is no digit, so "12x" fails on stop != end, while
  // a number too big for 64 bits fails on ec.
  if (!digits_only || ec != std::errc() || stop != end || value < 1 || value > max) {
    return common::Error(std::string(name) + " must be a whole number from 1 to " + std::to_string(max) + ", not '" +
                         *text + "'");
  }
  return std::optional<std::uint64_t>(value);
}

}  // namespace

// options is a copy, and the first bad value returns its error instead, so the caller never
// receives half-applied overrides. An unset variable is a success holding an empty optional, hence
// the second test before each assignment.
common::Result<ServeOptions> with_limit_overrides(
    ServeOptions options, const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  auto connections = limit_var(lookup, "OMBRIX_MAX_CONNECTIONS", 1000000);
  if (!connections.ok()) return connections.error();
  if (*connections) options.max_connections = static_cast<std::size_t>(**connections);
  auto per_address = limit_var(lookup, "OMBRIX_MAX_CONNECTIONS_PER_ADDRESS", 1000000);
  if (!per_address.ok()) return per_address.error();
  if (*per_address) options.max_connections_per_address = static_cast<std::size_t>(**per_address);
  auto mib = limit_var(lookup, "OMBRIX_MAX_BODY_MEMORY_MIB", 1048576);
  if (!mib.ok()) return mib.error();
  if (*mib) options.max_body_memory = static_cast<std::size_t>(**mib) * 1024 * 1024;
  return options;
}

namespace detail {

// Called by serve with a listener for the stop (runs at once when already requested).
void on_graceful_stop(const std::shared_ptr<GracefulStop>& stop, std::function<void()> f) {
  auto state = stop->state();
  {
    std::lock_guard lock(state->mu);
    // The flag is tested and the listener stored under the lock that request holds while it sets
    // the flag and takes the list. A listener is therefore either in that list or run below, not
    // lost between the two.
    if (!state->requested) {
      state->listeners.push_back(std::move(f));
      return;
    }
  }
  f();
}

// The returned id is the key for remove, which must follow once the connection has ended; an entry
// left behind would keep a stop from ever completing.
std::uint64_t ServeShared::add(std::function<void()> close_if_idle) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  live_.emplace(id, std::move(close_if_idle));
  return id;
}

void ServeShared::remove(std::uint64_t id) {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    live_.erase(id);
    // Only begin_stop fills all_ended_, so outside a stop nothing is called. The swap empties it,
    // so it cannot run twice.
    if (live_.empty() && all_ended_) done.swap(all_ended_);
  }
  if (done) done();
}

void ServeShared::begin_stop(std::function<void()> all_ended) {
  std::vector<std::function<void()>> closers;
  bool none_left = false;
  {
    std::lock_guard lock(mu_);
    stopping_.store(true, std::memory_order_release);
    none_left = live_.empty();
    // The closers are copied because the entries stay in live_ until their own remove. all_ended
    // is stored in the same locked section that found live_ non-empty, so the last remove cannot
    // slip past before it is in place.
    for (auto& entry : live_) closers.push_back(entry.second);
    if (!none_left) all_ended_ = std::move(all_ended);
  }
  for (auto& c : closers) c();
  if (none_left && all_ended) all_ended();
}

// The caller reads the outcome from what is held: address and connection for an admitted peer,
// otherwise refusal, if a place for one was free.
Admission ServeShared::admit_peer(const std::string& peer) {
  Admission a;
  a.order = next_order_.fetch_add(1, std::memory_order_relaxed);
  std::string key = address_key(peer);
  a.address = per_address.try_take(key);
  if (a.address.held()) {
    a.connection = connections.try_take(1);
    if (a.connection.held() != 0) return a;
    // A connection closed for room holds its place until it has ended, a moment later; the
    // newcomer's place is one beyond the limit until then. Under a flood of newcomers many
    // such closes may be under way at once; at most as many as the limit are.
    a.connection = connections.try_take(1, connections.limit());
    // The extra place is taken first, so no connection is closed for a newcomer that could not be
    // admitted anyway. With none to close, both places are given back before the refusal.
    if (a.connection.held() != 0 && close_oldest_unproven()) return a;
    a.connection.release();
    a.address.release();
    note_connection_limit();
  } else {
    note_address_limit(key);
  }
  a.refusal = refusals.try_take(1);
  return a;
}

void ServeShared::expose(std::uint64_t order, std::function<void()> close) {
  std::lock_guard lock(unproven_mu_);
  unproven_.emplace(order, std::move(close));
}

// False means the entry was already gone, for instance because close_oldest_unproven took it. Both
// erase under unproven_mu_, so only one of them can win.
bool ServeShared::settle(std::uint64_t order) {
  std::lock_guard lock(unproven_mu_);
  return unproven_.erase(order) != 0;
}

bool ServeShared::close_oldest_unproven() {
  std::function<void()> close;
  {
    std::lock_guard lock(unproven_mu_);
    if (unproven_.empty()) return false;
    // Orders grow with each admission, so begin() is the oldest as long as unproven_ is sorted by
    // its key.
    const auto oldest = unproven_.begin();
    close = std::move(oldest->second);
    unproven_.erase(oldest);
  }
  close();
  return true;
}

namespace {

// "256 MiB" for whole mebibytes, else the byte count.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

void ServeShared::note_connection_limit() {
  if (!connection_note_.due(std::chrono::steady_clock::now())) return;
  common::err_line("  connection limit reached: " + std::to_string(connections.limit()) +
                   " connections are open, new ones are answered 503 (OMBRIX_MAX_CONNECTIONS sets the limit)");
}

// admit_peer passes the result of address_key, so the line names the key that was counted.
void ServeShared::note_address_limit(const std::string& peer) {
  if (!address_note_.due(std::chrono::steady_clock::now())) return;
  common::err_line(
      "  connection limit per address reached: " + peer + " has " + std::to_string(per_address.limit()) +
      " connections open, its new ones are answered 503 (OMBRIX_MAX_CONNECTIONS_PER_ADDRESS sets the limit)");
}

void ServeShared::note_body_memory_limit() {
  if (!body_memory_note_.due(std::chrono::steady_clock::now())) return;
  common::err_line("  body memory limit reached: request bodies being received hold up to " +
                   size_text(body_memory.limit()) +
                   ", requests needing more are answered 503 (OMBRIX_MAX_BODY_MEMORY_MIB sets the limit)");
}

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '[' becomes
  // '{' and stays outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Field values may hold anything but the bytes that would end the field or the head.
bool valid_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::string response_head(const Response& res, unsigned version, bool close, std::string_view reason,
                          std::string_view date) {
  std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += reason;
  head += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : res.headers.items()) {
    if (common::iequals(name, "content-length") || common::iequals(name, "transfer-encoding") ||
        common::iequals(name, "connection")) {
      continue;  // framing is the server's
    }
    // A bad field is left out and the rest of the answer still goes out. This test precedes the
    // date check, so a dropped date is replaced by the server's own.
    if (!valid_name(name) || !valid_value(value)) {
      common::err_line("  answer header dropped: invalid name or value for '" + name + "'");
      continue;
    }
    if (common::iequals(name, "date")) has_date = true;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_date) {
    head += "date: ";
    head += date;
    head += "\r\n";
  }
  const bool bodiless_status = res.status < 200 || res.status == 204 || res.status == 304;
  if (!bodiless_status) {
    head += "content-length: ";
    head += std::to_string(res.body_bytes().size());
    head += "\r\n";
  }
  // HTTP/1.1 connections persist by default and need no field to say so; HTTP/1.0 ones do.
  if (close) {
    head += "connection: close\r\n";
  } else if (version == 10) {
    head += "connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

Response internal_error_response() { return Response::json(500, std::string(kInternalErrorBody)); }

Response busy_response() { return Response::json(503, std::string(kServerBusy)); }

std::string now_http_date() {
  using namespace std::chrono;
  return http_date(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Returns 0 when the request can go on, else the status to refuse it with. "chunked" gives 0,
// "gzip, chunked" 501, "chunked, gzip" and "chunked, chunked" 400, and a field holding only ","
// also 400.
std::uint16_t transfer_coding_refusal(const Headers& headers) {
  const std::vector<std::string_view> fields = headers.get_all("transfer-encoding");
  if (fields.empty()) return 0;
  // The codings of every field in order, as one list; empty elements count for nothing.
  std::vector<std::string_view> codings;
  for (std::string_view field : fields) {
    while (!field.empty()) {
      const std::size_t comma = field.find(',');
      const std::string_view coding = common::trim_spaces_and_tabs(field.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    }
  }
  const auto chunked = [](std::string_view coding) { return common::iequals(coding, "chunked"); };
  if (codings.empty() || !chunked(codings.back())) return 400;
  codings.pop_back();
  if (std::any_of(codings.begin(), codings.end(), chunked)) return 400;
  return codings.empty() ? 0 : 501;
}

// Splits at the first '?', so "/a?b?c" gives path "/a" and query "b?c". Without one the query is
// cleared, so no earlier value stays behind.
void split_target(Request& req) {
  const auto q = req.target.find('?');
  if (q == std::string::npos) {
    req.path = req.target;
    req.query.clear();
  } else {
    req.path = req.target.substr(0, q);
    req.query = req.target.substr(q + 1);
  }
}

}  // namespace detail
}  // namespace net
