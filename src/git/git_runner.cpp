/*
 * Runs git as child processes and prepares their credentials. For a remote operation,
 * GitCredEnv::setup puts the secret material in place, remote_env adds the policy pairs to it, and
 * logged_step passes them to run_tool and reports the output. The pairs name files that the
 * GitCredEnv owns, so it must outlive every child that uses them. Local queries call run_tool
 * directly with no extra pairs. The protocol list is shared by the whole process and guarded by a
 * mutex.
 */
#include "git/git_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "executor/capture.h"
#include "secrets/secret_crypto.h"

namespace git {
namespace {

// Tells apart names made within the same clock tick; the time part tells apart those of different
// runs.
std::atomic<std::uint64_t> TEMP_COUNTER{0};

std::mutex& protocols_mutex() {
  static std::mutex mu;
  return mu;
}
// Hold protocols_mutex() while using the returned reference. Being a function-local static, the
// value exists on first use, whatever the order of static initialisation.
std::string& protocols_value() {
  static std::string value(kDefaultProtocols);
  return value;
}

// For log text only: nothing is quoted, so the arguments "a b" and "c" read as "a b c".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::string allowed_protocols() {
  std::lock_guard lock(protocols_mutex());
  return protocols_value();
}

void set_allowed_protocols(std::string protocols) {
  std::lock_guard lock(protocols_mutex());
  protocols_value() = std::move(protocols);
}

// Compares whole entries, case-sensitively. With "https:http:ssh", "http" fails against "https"
// and matches the second entry; "file" fails against all three. The last entry has no colon after
// it, so it is compared before the loop gives up.
bool allows_protocol(std::string_view protocol) {
  const std::string list = allowed_protocols();
  std::string_view rest = list;
  while (true) {
    const auto colon = rest.find(':');
    if (rest.substr(0, colon) == protocol) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::filesystem::path unique_temp_dir(std::string_view prefix) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 here, which keeps a minus sign out of the name; the counter
  // still separates the names.
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t n = TEMP_COUNTER.fetch_add(1);
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / (std::string(prefix) + "-" + std::to_string(ns) + "-" + std::to_string(n));
}

common::Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return common::Error(ec.message());
  // mkdir fails if the name already exists, even as a link, so a folder made by someone else is
  // never adopted. The mode applies to this folder alone; parents created above get the default
  // one.
  if (::mkdir(dir.c_str(), 0700) != 0) return common::Error(common::Error::errno_text(errno));
  return common::ok_status();
}

common::Status write_private_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  common::WriteOptions options;
  options.mode = mode;
  options.exclusive = true;
  options.no_follow = true;
  int errnum = 0;
  auto written = common::write_file(path, bytes, options, &errnum);
  if (!written.ok())
    return common::Error(errnum != 0 ? common::Error::errno_text(errnum) : written.error().to_string());
  // The umask may have narrowed the mode; widen it back to exactly what was asked.
  if (::chmod(path.c_str(), mode) != 0) return common::Error(common::Error::errno_text(errno));
  return common::ok_status();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// git hands GIT_SSH_COMMAND to a shell, hence the quoting: /tmp/a$b becomes "/tmp/a\$b".
// IdentitiesOnly keeps ssh from offering other keys of an agent, accept-new records unknown hosts
// but refuses changed keys, and BatchMode makes ssh fail instead of waiting for input.
std::string ssh_command(const std::filesystem::path& key_file) {
  std::string quoted;
  for (char c : key_file.string()) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return "ssh -i \"" + quoted + "\" -o IdentitiesOnly=yes -o StrictHostKeyChecking=accept-new -o BatchMode=yes";
}

// Each path is recorded as soon as it exists, so an early return lets the destructor of `env`
// clean up. For SSH, `creds` is ignored.
common::Result<GitCredEnv> GitCredEnv::setup(const secrets::Keys& keys, const config::GitAuth& auth,
                                             const std::optional<HttpsCreds>& creds) {
  GitCredEnv env;
  if (auth.is_ssh()) {
    const std::string key = secrets::decrypt_secret(keys, auth.private_key);
    // An empty result ends the setup before anything is written to disk.
    if (key.empty()) return common::Error(std::string(kNoSshKey));
    const auto dir = unique_temp_dir(kSshKeyPrefix);
    if (auto made = create_private_dir(dir); !made.ok()) return std::move(made).error();
    env.paths_.push_back(dir);  // removed by env's end if the key file fails
    const auto file = dir / "id_ed25519";
    if (auto w = write_private_file(file, key, 0600); !w.ok()) return std::move(w).error();
    // The file goes in front of its folder, the order in which the destructor removes them.
    env.paths_.insert(env.paths_.begin(), file);
    env.env_.emplace_back("GIT_SSH_COMMAND", ssh_command(file));
    return env;
  }
  const auto dir = unique_temp_dir(kAskpassPrefix);
  if (auto made = create_private_dir(dir); !made.ok()) return std::move(made).error();
  env.paths_.push_back(dir);
  const auto script = dir / "askpass.sh";
  if (auto w = write_private_file(script, kAskpassScript, 0700); !w.ok()) return std::move(w).error();
  env.paths_.insert(env.paths_.begin(), script);
  env.env_.emplace_back("GIT_ASKPASS", script.string());
  // Both variables are set even without credentials, so the script answers with empty text instead
  // of values inherited from the server's environment.
  env.env_.emplace_back("GIT_TRV_USER", creds ? creds->username : std::string());
  env.env_.emplace_back("GIT_TRV_SECRET", creds ? creds->secret : std::string());
  return env;
}

// symlink_status does not follow links, so a path that became a link is itself removed and its
// target is left alone. A moved-from object has no paths and deletes nothing.
GitCredEnv::~GitCredEnv() {
  for (const auto& p : paths_) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) {
      std::filesystem::remove_all(p, ec);
    } else {
      std::filesystem::remove(p, ec);
    }
  }
}

EnvPairs remote_env(const GitCredEnv& creds) {
  EnvPairs env = creds.env();
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  // The count must equal the number of KEY_n and VALUE_n pairs, which start at 0; another setting
  // needs index 1 and a count of 2.
  env.emplace_back("GIT_CONFIG_COUNT", "1");
  env.emplace_back("GIT_CONFIG_KEY_0", "credential.helper");
  env.emplace_back("GIT_CONFIG_VALUE_0", "");
  env.emplace_back("GIT_ALLOW_PROTOCOL", allowed_protocols());
  return env;
}

// A non-zero exit is not an error here: the result is ok and carries the code, so callers must
// also check success().
common::Result<ToolRun> run_tool(std::string program, const std::vector<std::string>& args,
                                 const std::optional<std::filesystem::path>& dir, const EnvPairs& env,
                                 std::chrono::seconds limit) {
  executor::Command command(std::move(program));
  for (const auto& a : args) command.arg(a);
  for (const auto& [k, v] : env) command.env(k, v);
  if (dir) command.current_dir(*dir);
  auto finished =
      executor::run_within(std::move(command), limit, executor::kPollInterval, executor::StderrMode::kCapture);
  if (!finished.ok()) return std::move(finished).error();
  ToolRun run;
  // Without a status the code stays none, which success() treats as failure.
  if (finished->status) run.code = finished->status->code();
  run.out = common::decode_lossy(finished->out.value_or(""));
  run.err = common::decode_lossy(finished->err.value_or(""));
  return run;
}

std::optional<std::filesystem::path> repository_root(const std::filesystem::path& dir) {
  auto run = run_tool("git", {"rev-parse", "--show-toplevel"}, dir, {}, kLocalLimit);
  if (!run.ok() || !run->success()) return std::nullopt;
  const std::string_view top = common::js_trim(run->out);
  if (top.empty()) return std::nullopt;
  return std::filesystem::path(std::string(top));
}

// Goes up by path text without resolving links: /a/b visits /a/b, /a and /. The result is raw
// bytes, meant for comparison, not display. The separators are written even when an entry is
// absent, so a missing ".git" cannot be confused with a missing folder.
std::string repository_fingerprint(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(dir, ec);
  if (ec) at = dir;
  std::string out;
  // Seven 64-bit fields make 56 bytes per entry. Times are zeroed for the folders themselves,
  // since creating any file in one would otherwise change the fingerprint.
  auto add = [&out](const struct stat& st, bool times) {
    const std::uint64_t fields[] = {static_cast<std::uint64_t>(st.st_ino),
                                    static_cast<std::uint64_t>(st.st_uid),
                                    static_cast<std::uint64_t>(st.st_mode),
                                    times ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0,
                                    times ? static_cast<std::uint64_t>(st.st_mtim.tv_nsec) : 0,
                                    times ? static_cast<std::uint64_t>(st.st_ctim.tv_sec) : 0,
                                    times ? static_cast<std::uint64_t>(st.st_ctim.tv_nsec) : 0};
    out.append(reinterpret_cast<const char*>(fields), sizeof fields);
  };
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) add(st, false);
    out += '|';
    if (::lstat((at / ".git").c_str(), &st) == 0) add(st, true);
    out += ';';
    if (!at.has_relative_path()) break;
    at = at.parent_path();
  }
  return out;
}

common::Status logged_step(const std::filesystem::path& dir, const EnvPairs& env, const std::vector<std::string>& args,
                           const LogSink& log) {
  // Logged before the run, so a git that fails to start still leaves its command in the log. The
  // pairs in `env` are not logged.
  log("$ git " + joined(args) + "\n");
  auto run = run_tool("git", args, dir, env, kNetworkLimit);
  if (!run.ok()) return std::move(run).error().with_context("Failed to run git");
  for (const std::string* text : {&run->out, &run->err}) {
    const std::string_view trimmed = common::js_trim(*text);
    if (!trimmed.empty()) log(std::string(trimmed) + "\n");
  }
  // Checked after the output is logged, so git's own explanation comes before the short error.
  if (!run->success()) return common::Error("git " + (args.empty() ? std::string() : args[0]) + " failed");
  return common::ok_status();
}

}  // namespace git
