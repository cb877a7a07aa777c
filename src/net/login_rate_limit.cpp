/*
 * Limits sign-in attempts by client address, and password attempts by a key the caller chooses.
 * For the first, check works out the client's address, counts the call in a window of fixed length
 * and answers 429 once the window is full; clear forgets that address. For the second, reserve
 * counts an attempt before its outcome is known and returns a PasswordAttempt: destroying it
 * unsettled takes the count back, keep lets it stand, and clear erases the key's count. The counts
 * live in static objects guarded by mutexes, so they are shared by the whole process and a restart
 * empties them.
 */
#include "net/login_rate_limit.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/ascii.h"
#include "common/console.h"
#include "common/env.h"
#include "common/js_trim.h"
#include "common/json.h"

namespace net {
namespace {

using Steady = common::Clock::SteadyTime;

// The generation names one window of one key. An attempt carries it, so that release can tell
// whether the window it was counted in is still the current one.
struct PasswordBucket {
  Steady window_end;
  std::uint64_t generation = 0;
  std::uint32_t count = 0;
};

template <class B>
struct Map {
  std::mutex mutex;
  std::unordered_map<std::string, B> entries;  // guarded by mutex

  // The caller must hold the mutex. A window ends at window_end itself, the same boundary that
  // reserve uses to restart one.
  void prune(Steady now) {
    std::erase_if(entries, [now](const auto& e) { return e.second.window_end <= now; });
  }
};

// Every 256th call (the first included) sweeps out the windows that have ended.
constexpr std::uint64_t kPruneMask = 0xff;

std::atomic<std::uint64_t> NEXT_GENERATION{1};
// Counts the reservations of both counters together; its low bits decide when reserve sweeps the
// map it is using.
std::atomic<std::uint64_t> RESERVATIONS{0};

ClientWindows& sign_in_clients() {
  static ClientWindows windows(kClientLimit);
  return windows;
}
// Each counter has its own map and mutex, so the same key is counted separately in the two.
Map<PasswordBucket>& failures(Counter counter) {
  static Map<PasswordBucket> password;
  static Map<PasswordBucket> login;
  return counter == Counter::PASSWORD ? password : login;
}
std::uint32_t limit_of(Counter counter) { return counter == Counter::PASSWORD ? kPasswordLimit : kLoginLimit; }

// An IPv4-mapped IPv6 address becomes the IPv4 address.
std::optional<Network> parse_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  Network n;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(n.address.data(), &v4, 4);
    n.prefix = 32;
    return n;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {
    std::memcpy(n.address.data(), v6.s6_addr + 12, 4);
    n.prefix = 32;
    return n;
  }
  n.v6 = true;
  std::memcpy(n.address.data(), v6.s6_addr, 16);
  n.prefix = 128;
  return n;
}

std::string address_text(const Network& n) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(n.v6 ? AF_INET6 : AF_INET, n.address.data(), buf, sizeof buf);
  return buf;
}

std::string_view unicode_trim(std::string_view s) { return common::js_trim(s); }

std::uint64_t seconds_until(Steady end, Steady now) { return wait_seconds(end - now); }

}  // namespace

// Rounds up to whole seconds and never answers 0, so a client is not told to retry at once: 1500
// ms gives 2, and 0 ms or less gives 1.
std::uint64_t wait_seconds(std::chrono::nanoseconds remaining) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  if (ms <= 0) return 1;
  auto secs = static_cast<std::uint64_t>(ms) / 1000;
  if (ms % 1000 != 0) ++secs;
  return secs == 0 ? 1 : secs;
}

std::string rate_limited_body(std::string_view message) {
  common::Json j;
  j["success"] = false;
  j["token"] = nullptr;
  j["user"] = nullptr;
  j["error"] = std::string(message);
  return j.dump();
}

// Loopback is in the list whatever the text says. Blank entries are skipped silently, while a
// malformed one is reported and skipped without losing the others. An entry without a slash keeps
// the full prefix from parse_address, so it matches one address.
TrustedProxies TrustedProxies::parse(std::optional<std::string_view> text) {
  TrustedProxies out;
  out.networks.push_back(*parse_address("127.0.0.0"));
  out.networks.back().prefix = 8;
  out.networks.push_back(*parse_address("::1"));
  if (!text) return out;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = common::js_trim(rest.substr(0, comma));
    if (!entry.empty()) {
      const auto slash = entry.find('/');
      auto net = parse_address(entry.substr(0, slash));
      bool valid = net.has_value();
      if (valid && slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        const unsigned max = net->v6 ? 128 : 32;
        valid = !digits.empty() && digits.size() <= 3;
        unsigned value = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') valid = false;
          value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // Digits are summed even for an entry already found bad; valid stays false then, so a
        // wrapped value is not used.
        valid = valid && value <= max;
        if (valid) net->prefix = value;
      }
      if (valid) {
        out.networks.push_back(*net);
      } else {
        common::err_line(
            fmt::format("  {}: \"{}\" is not an address or a CIDR range; ignored.", kTrustedProxiesVar, entry));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool TrustedProxies::contains(const Network& a) const {
  for (const Network& n : networks) {
    if (n.v6 != a.v6) continue;
    const unsigned whole = n.prefix / 8, bits = n.prefix % 8;
    if (std::memcmp(n.address.data(), a.address.data(), whole) != 0) continue;
    // The test also keeps the index in range: a /128 has whole == 16, one past the last address
    // byte.
    if (bits != 0) {
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
      if ((n.address[whole] & mask) != (a.address[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

// The variable is read once, on first use; later changes to it have no effect. The parsed networks
// are copies, so the text need not outlive the lambda.
const TrustedProxies& trusted() {
  static const TrustedProxies list = [] {
    const auto value = common::var(kTrustedProxiesVar);
    return TrustedProxies::parse(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }();
  return list;
}

bool is_trusted_peer(std::string_view peer, const TrustedProxies& proxies) {
  const auto net = parse_address(peer);
  return net && proxies.contains(*net);
}

// The forwarded header counts only when the peer itself is a trusted proxy; otherwise a client
// could pick its own address. Addresses are rewritten by address_text, so different spellings of
// one address share a window. A peer that is not an address is returned as given.
std::string client_ip(std::string_view peer, const net::Headers& headers, const TrustedProxies& proxies) {
  const auto peer_net = parse_address(peer);
  if (!peer_net) return std::string(peer);
  const std::string peer_text = address_text(*peer_net);
  if (!proxies.contains(*peer_net)) return peer_text;
  std::string joined;
  bool first = true;
  for (std::string_view v : headers.get_all("x-forwarded-for")) {
    if (!common::is_visible_header_value(v)) continue;
    if (!first) joined += ',';
    joined += v;
    first = false;
  }
  std::vector<std::string_view> pieces;
  std::string_view rest = joined;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = unicode_trim(rest.substr(0, comma));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (std::size_t i = pieces.size(); i-- > 0;) {
    const auto addr = parse_address(pieces[i]);
    if (!addr) return peer_text;
    if (!proxies.contains(*addr) || i == 0) return address_text(*addr);
  }
  return peer_text;
}

// Gives nothing when the call is admitted and counted, or else the seconds to wait. Refused calls
// neither raise the count nor move the end of the window.
std::optional<std::uint64_t> ClientWindows::take(const std::string& ip, const common::Clock& clock) {
  const Steady now = clock.steady();
  std::lock_guard lock(mutex_);
  if ((calls_++ & kPruneMask) == 0) {
    std::erase_if(windows_, [now](const auto& e) { return e.second.end <= now; });
  }
  auto [it, inserted] = windows_.try_emplace(ip, Window{now + kWindow, 0});
  Window& w = it->second;
  // Sweeps are occasional, so an ended window may still be here and must restart before its count
  // is tested.
  if (now >= w.end) w = Window{now + kWindow, 0};
  if (w.count < limit_) {
    ++w.count;
    return std::nullopt;
  }
  return seconds_until(w.end, now);
}

void ClientWindows::forget(const std::string& ip) {
  std::lock_guard lock(mutex_);
  windows_.erase(ip);
}

std::optional<net::Response> check(std::string_view peer, const net::Headers& headers, const common::Clock& clock) {
  const auto wait = sign_in_clients().take(client_ip(peer, headers), clock);
  if (!wait) return std::nullopt;
  net::Response r = net::Response::json(429, rate_limited_body(fmt::format(fmt::runtime(kTooManyAttempts), *wait)));
  r.headers.add("Retry-After", std::to_string(*wait));
  return r;
}

void clear(std::string_view peer, const net::Headers& headers) { sign_in_clients().forget(client_ip(peer, headers)); }

// Counting up front, under the lock, keeps parallel guesses from all passing the limit before the
// first one fails. The string alternative is the refusal message.
std::variant<PasswordAttempt, std::string> reserve(Counter counter, std::string_view key, const common::Clock& clock) {
  const Steady now = clock.steady();
  auto& m = failures(counter);
  std::lock_guard lock(m.mutex);
  if ((RESERVATIONS.fetch_add(1) & kPruneMask) == 0) m.prune(now);
  auto it = m.entries.find(std::string(key));
  if (it == m.entries.end()) {
    it = m.entries.emplace(std::string(key), PasswordBucket{now + kWindow, NEXT_GENERATION.fetch_add(1), 0}).first;
  }
  PasswordBucket& b = it->second;
  if (now >= b.window_end) b = PasswordBucket{now + kWindow, NEXT_GENERATION.fetch_add(1), 0};
  if (b.count < limit_of(counter)) {
    ++b.count;
    // The temporary is destroyed while the mutex is still held. Its move into the result marks it
    // settled; otherwise its destructor would call release and lock the same mutex again.
    return PasswordAttempt(std::string(key), b.generation, counter);
  }
  return fmt::format(fmt::runtime(kTooManyWrongPasswords), seconds_until(b.window_end, now));
}

// An attempt that outlives its window, or whose key was cleared meanwhile, finds another
// generation or no entry, and must not lower a newer count.
void release(Counter counter, std::string_view key, std::uint64_t generation) {
  auto& m = failures(counter);
  std::lock_guard lock(m.mutex);
  auto it = m.entries.find(std::string(key));
  if (it == m.entries.end() || it->second.generation != generation) return;
  if (it->second.count > 0) --it->second.count;
}

// The locks are taken one after the other, never both at once, so no lock order arises between the
// maps.
void clear_password_failures(std::string_view key) {
  for (Counter c : {Counter::PASSWORD, Counter::LOGIN}) {
    auto& m = failures(c);
    std::lock_guard lock(m.mutex);
    m.entries.erase(std::string(key));
  }
}

// The source is marked settled so that one reservation is given back at most once.
PasswordAttempt::PasswordAttempt(PasswordAttempt&& other) noexcept
    : key_(std::move(other.key_)), generation_(other.generation_), counter_(other.counter_), settled_(other.settled_) {
  other.settled_ = true;
}

PasswordAttempt::~PasswordAttempt() {
  if (!settled_) release(counter_, key_, generation_);
}

// Settled first, so the destructor does not release as well. A PASSWORD attempt clears the key in
// both maps, a LOGIN attempt only in its own.
void PasswordAttempt::clear() && {
  settled_ = true;
  if (counter_ == Counter::PASSWORD) {
    clear_password_failures(key_);
    return;
  }
  auto& m = failures(Counter::LOGIN);
  std::lock_guard lock(m.mutex);
  m.entries.erase(key_);
}

void PasswordAttempt::keep() && { settled_ = true; }

}  // namespace net
