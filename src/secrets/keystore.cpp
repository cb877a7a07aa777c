#include "secrets/keystore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/console.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/random.h"
#include "common/record.h"
#include "common/record_table.h"
#include "common/utf8.h"

template <>
struct common::Decoder<secrets::Keystore> {
  static Result<secrets::Keystore> decode(const Json& v, const Context& cx, const std::string& path) {
    auto obj = Object::open(v, "Keystore", cx, path);
    if (!obj.ok()) return std::move(obj).error();
    secrets::Keystore k;
    auto version = obj->required<std::uint32_t>("version");
    if (!version.ok()) return std::move(version).error();
    auto jwt = obj->required<std::string>("jwt_secret");
    if (!jwt.ok()) return std::move(jwt).error();
    auto enc = obj->required<std::string>("encryption_key");
    if (!enc.ok()) return std::move(enc).error();
    auto created = obj->required<std::string>("created_at");
    if (!created.ok()) return std::move(created).error();
    k.version = *version;
    k.jwt_secret = std::move(jwt).value();
    k.encryption_key = std::move(enc).value();
    k.created_at = std::move(created).value();
    return k;
  }
};

// The writer's table; the reader above asks for every key in this order.
OMBRIX_WRITTEN_FIELDS(secrets::Keystore,
                      std::make_tuple(field("version", &R::version), field("jwt_secret", &R::jwt_secret),
                                      field("encryption_key", &R::encryption_key),
                                      field("created_at", &R::created_at)));

namespace secrets {

namespace {

KeysCell KEYS;

constexpr std::string_view kNotInitialised =
    "  Cryptographic keys were not initialised - using ephemeral keys for this process only.";
constexpr std::string_view kFallBack =
    "           Falling back to ephemeral keys - sessions and secrets will not persist across "
    "restarts.";
// How long a keystore that another process is still writing is waited for.
constexpr auto kSettleWindow = std::chrono::seconds(2);
constexpr auto kSettlePause = std::chrono::milliseconds(50);
// A file modified longer ago than this is not being written by anyone.
constexpr auto kFreshFile = std::chrono::seconds(10);

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return common::base64::encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto bytes = common::base64::decode_strict(text);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

enum class ReadKind { kText, kMissing, kUnreadable };
struct ReadResult {
  ReadKind kind = ReadKind::kUnreadable;
  std::string text;
};

// The whole file as UTF-8 text. A folder, a read error and bytes that are not UTF-8 are
// all "unreadable"; only a path where nothing exists is "missing".
ReadResult read_text(const std::filesystem::path& path) {
  ReadResult r;
  int e = 0;
  auto bytes = common::read_file(path, &e);
  if (!bytes.ok()) {
    r.kind = e == ENOENT ? ReadKind::kMissing : ReadKind::kUnreadable;
    return r;
  }
  if (!common::is_valid(*bytes)) return r;
  r.text = std::move(bytes).value();
  r.kind = ReadKind::kText;
  return r;
}

// True while the text may be the first part of a keystore another process is writing:
// nothing yet, or an object without its closing brace yet (the record has no nested
// object, so its only "}" is the last character), in a file touched in the last few
// seconds.
bool may_still_be_written(const std::filesystem::path& path, std::string_view text, const common::Clock& clock) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin != std::string_view::npos) {
    if (text[begin] != '{' || text[text.find_last_not_of(" \t\r\n")] == '}') return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto modified = common::time_text::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return clock.wall() - modified < kFreshFile;
}

// Reads the file, waiting a moment for a keystore that is still being written.
ReadResult read_settled(const std::filesystem::path& path, const common::Clock& clock) {
  const auto deadline = clock.steady() + kSettleWindow;
  for (;;) {
    ReadResult r = read_text(path);
    if (r.kind != ReadKind::kText || !may_still_be_written(path, r.text, clock) || clock.steady() >= deadline) {
      return r;
    }
    std::this_thread::sleep_for(kSettlePause);
  }
}

void warn_unreadable() {
  common::err_line(fmt::format("  WARNING: {} exists but could not be read. Not overwriting it.", kKeystoreFile));
  common::err_line(
      "           Restore it from backup, or delete it to start over (all stored secrets "
      "become unreadable).");
  common::err_line(kFallBack);
}

}  // namespace

const Keys& KeysCell::get_or_set(const std::function<Keys()>& make) {
  if (const Keys* k = get()) return *k;
  std::lock_guard lock(mu_);
  if (const Keys* k = ptr_.load(std::memory_order_relaxed)) return *k;
  value_.emplace(make());
  ptr_.store(&*value_, std::memory_order_release);
  return *value_;
}

std::optional<Keys> parse(std::string_view text) {
  auto json = common::parse(text);
  if (!json.ok()) return std::nullopt;
  auto store = common::decode<Keystore>(*json);
  if (!store.ok()) return std::nullopt;
  auto jwt = base64_decode(store->jwt_secret);
  if (!jwt || jwt->empty()) return std::nullopt;
  auto enc = base64_decode(store->encryption_key);
  if (!enc || enc->size() != 32) return std::nullopt;
  Keys keys;
  keys.jwt_secret = std::move(*jwt);
  std::copy(enc->begin(), enc->end(), keys.encryption_key.begin());
  return keys;
}

Keystore generate(const common::Clock& clock) {
  std::array<std::uint8_t, 32> jwt{};
  std::array<std::uint8_t, 32> enc{};
  common::random_source::fill(jwt);
  common::random_source::fill(enc);
  Keystore k;
  k.version = 1;
  k.jwt_secret = base64_encode(jwt);
  k.encryption_key = base64_encode(enc);
  k.created_at = common::time_text::rfc3339_utc(clock.wall());
  return k;
}

Keys ephemeral() {
  Keys keys;
  common::random_source::fill(keys.encryption_key);
  keys.jwt_secret.resize(32);
  common::random_source::fill(keys.jwt_secret);
  return keys;
}

std::string to_json(const Keystore& keystore) { return common::pretty(common::write_fields(keystore)); }

CreateResult create_if_absent(const std::filesystem::path& path, std::string_view bytes) {
  CreateResult result;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      result.errnum = ec.value();
      return result;
    }
  }
  // A file that cannot be written whole is removed again: an empty or partial keystore
  // left behind would be refused as unreadable by every later start.
  common::WriteOptions options;
  options.mode = 0600;
  options.exclusive = true;
  options.fsync = true;
  int e = 0;
  if (common::write_file(path, bytes, options, &e).ok()) {
    result.outcome = CreateOutcome::kCreated;
  } else if (e == EEXIST) {
    result.outcome = CreateOutcome::kAlreadyPresent;
  } else {
    result.errnum = e;
  }
  return result;
}

void warn_if_exposed(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if ((st.st_mode & 077) == 0) return;
  common::err_line(
      fmt::format("  WARNING: {} is readable by other users (mode {:o}). Restrict it with: "
                  "chmod 600 {}",
                  kKeystoreFile, st.st_mode & 0777, path.string()));
}

Keys load_or_create(const std::filesystem::path& state_root, const common::Clock& clock) {
  const std::filesystem::path path = state_root / kKeystoreFile;

  ReadResult first = read_settled(path, clock);
  if (first.kind == ReadKind::kText) {
    if (auto keys = parse(first.text)) {
      warn_if_exposed(path);
      return std::move(*keys);
    }
    warn_unreadable();
    return ephemeral();
  }

  const std::string bytes = to_json(generate(clock));
  const CreateResult created = create_if_absent(path, bytes);
  switch (created.outcome) {
    case CreateOutcome::kIoError:
      common::err_line(
          fmt::format("  WARNING: could not write {} - {}", kKeystoreFile, common::Error::errno_text(created.errnum)));
      common::err_line(kFallBack);
      return ephemeral();
    case CreateOutcome::kCreated: {
      common::out_line(
          fmt::format("  Generated this installation's signing and encryption keys in {}.", kKeystoreFile));
      Keys keys = *parse(bytes);
      keys.generated = true;
      return keys;
    }
    case CreateOutcome::kAlreadyPresent:
      break;
  }
  // Something is at the path: another process created it meanwhile, or it exists but
  // could not be read. Either way it is never overwritten.
  ReadResult again = read_settled(path, clock);
  if (again.kind == ReadKind::kText) {
    if (auto keys = parse(again.text)) return std::move(*keys);
  }
  warn_unreadable();
  return ephemeral();
}

const Keys& init(const std::filesystem::path& state_root, const common::Clock& clock) {
  return KEYS.get_or_set([&] { return load_or_create(state_root, clock); });
}

const Keys& keys() {
  return KEYS.get_or_set([] {
    common::err_line(kNotInitialised);
    return ephemeral();
  });
}

}  // namespace secrets
