/*
 * Carries out git sync against a remote: testing it, cloning it into a new folder, or forcing an
 * existing checkout to the fetched tip of a branch. test_connection, clone and pull share one
 * path: guard checks the remote and branch, GitCredEnv supplies the credential environment, and
 * the git commands run with the variables taken from it. The checks come first because later steps
 * log the remote or change the disk. The other functions work on remote strings and project
 * folders without running git.
 */
#include "git/repository.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "adapters/adapters.h"
#include "common/ascii.h"
#include "common/file_io.h"
#include "common/hex.h"
#include "common/js_trim.h"
#include "git/gitignore.h"

namespace git {
namespace {

// The leading-hyphen guard on the remote, then the branch.
std::optional<std::string> guard(std::string_view remote, std::string_view branch) {
  // The first problem found is the one reported. None of these messages repeats the value itself,
  // so a refused URL does not reach the caller's output through them.
  if (auto m = leading_hyphen("Remote URL", remote)) return m;
  if (auto m = leading_hyphen("Branch", branch)) return m;
  return remote_credentials_problem(remote);
}

bool is_test_project(const std::filesystem::path& dir) { return adapters::detect_runtime(dir).has_value(); }

// The last 12 lines of the trimmed text, joined with "\n".
std::string tail_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const std::string_view t = common::js_trim(text);
  std::size_t at = 0;
  // Trimmed text does not end in a newline, so the last line sets at to size + 1 and the loop
  // stops. For "a\nb", at goes 0, 2, 4 against a size of 3.
  while (!t.empty() && at <= t.size()) {
    auto nl = t.find('\n', at);
    if (nl == std::string_view::npos) nl = t.size();
    std::string_view line = t.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  // With 15 lines, from is 3 and the lines at 3 to 14 are kept.
  const std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> leading_hyphen(std::string_view what, std::string_view value) {
  // Git reads an argument that begins with "-" as an option. Trimming first means that leading
  // blanks do not hide the hyphen; an empty value passes.
  if (common::js_trim(value).starts_with('-')) return std::string(what) + " may not begin with \"-\".";
  return std::nullopt;
}

std::optional<std::string> remote_credentials_problem(std::string_view remote) {
  const std::string_view r = common::js_trim(remote);
  const auto scheme_end = r.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = common::to_lower(r.substr(0, scheme_end));
  std::string_view authority = r.substr(scheme_end + 3);
  // The authority ends at the first "/", "?" or "#", so an "@" further on, as in "host/a@b", is
  // not taken for user information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" divides user information from host, since a password may hold one itself:
  // "u:p@q@host" gives "u:p@q".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (scheme == "http" || scheme == "https" || userinfo.find(':') != std::string_view::npos) {
    return std::string(kRemoteHasCredentials);
  }
  return std::nullopt;
}

// Expects trimmed text, unlike remote_credentials_problem: a leading blank would become part of
// the scheme, and the remote would come back unchanged.
SplitRemote split_userinfo(std::string_view remote) {
  SplitRemote out{std::string(remote), std::nullopt};
  const auto scheme_end = remote.find("://");
  if (scheme_end == std::string_view::npos) return out;
  const std::string scheme = common::to_lower(remote.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return out;
  const std::size_t host_from = scheme_end + 3;
  // Without a "/", "?" or "#" the subtraction starts from npos and gives a huge count, which
  // substr cuts to the end of the text.
  const std::string_view authority = remote.substr(host_from, remote.find_first_of("/?#", host_from) - host_from);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  const auto decoded = [](std::string_view part) {
    return common::hex::percent_decode(part).value_or(std::string(part));
  };
  HttpsCreds creds;
  // The parts are split before decoding, so an encoded ":" stays inside its part. User information
  // "me:a%40b" gives the user "me" and the secret "a@b"; without a colon, substr takes the whole
  // text as the user name.
  creds.username = decoded(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) creds.secret = decoded(userinfo.substr(colon + 1));
  // at counts from the start of the authority, so host_from is added to find the host in the full
  // remote.
  out.remote = std::string(remote.substr(0, host_from)) + std::string(remote.substr(host_from + at + 1));
  out.creds = std::move(creds);
  return out;
}

std::string transport_of(std::string_view remote) {
  const std::string_view r = common::js_trim(remote);
  const auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  std::size_t n = 0;
  while (n < r.size() && is_scheme_char(r[n])) ++n;
  const std::string_view rest = r.substr(n);
  // The two forms with a scheme or helper are tested before the plain colon test below, which
  // would call both of them ssh. "ext::cmd" gives "ext".
  if (n > 0 && rest.starts_with("::")) return std::string(r.substr(0, n));
  if (n > 0 && rest.starts_with("://")) {
    const std::string scheme(r.substr(0, n));
    return scheme == "git+ssh" || scheme == "ssh+git" ? std::string("ssh") : scheme;
  }
  const auto colon = r.find(':');
  // A colon counts only when no "/" stands before it: "host:dir/x" is ssh, while "./a:b" is a
  // local path.
  if (colon != std::string_view::npos && r.substr(0, colon).find('/') == std::string_view::npos) return "ssh";
  return "file";
}

std::optional<std::string> transport_refusal(std::string_view remote) {
  const std::string transport = transport_of(remote);
  if (allows_protocol(transport)) return std::nullopt;
  return "The git transport '" + transport + "' is not allowed on this server (" + std::string(kProtocolPolicyEnv) +
         " allows " + allowed_protocols() + ").";
}

bool is_ssh_url(std::string_view url) {
  if (url.starts_with("ssh://")) return true;
  // Narrower than transport_of: "host:path" without an "@" is ssh there but not here.
  return url.find('@') != std::string_view::npos && url.find(':') != std::string_view::npos &&
         url.find("://") == std::string_view::npos;
}

// Only the two clear mismatches are refused; a local path or any other scheme passes with either
// method. The prefixes are compared as given, without trimming or lowering the case.
std::optional<std::string> validate_method_url(bool https, std::string_view remote) {
  if (https && is_ssh_url(remote)) {
    return "HTTPS auth was selected but the remote is an SSH URL. Use an https:// URL or switch to SSH auth.";
  }
  if (!https && (remote.starts_with("http://") || remote.starts_with("https://"))) {
    return "SSH auth was selected but the remote is an HTTP(S) URL. Use a git@host:\u2026 / ssh:// URL or "
           "switch to HTTPS auth.";
  }
  return std::nullopt;
}

// Dots and slashes become "-" too, so the result is a single folder name and cannot climb out of
// the checkouts folder. Different project names can share a result: "a b" and "a-b" both give
// "a-b".
std::string checkout_name(std::string_view project_name) {
  std::string out;
  for (std::size_t i = 0; i < project_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(project_name[i]);
    if (c < 0x80) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      out += keep ? static_cast<char>(c) : '-';
      continue;
    }
    // A multi-byte character yields one hyphen however many bytes it has: "Läden 2" becomes
    // "L-den-2".
    out += '-';  // one per character: skip its continuation bytes
    while (i + 1 < project_name.size() && (static_cast<unsigned char>(project_name[i + 1]) & 0xC0) == 0x80) ++i;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "project";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::filesystem::path checkout_dir(const std::filesystem::path& base, std::string_view project_name) {
  return base / "checkouts" / checkout_name(project_name);
}

common::Result<std::filesystem::path> resolve_project_root(const std::filesystem::path& root,
                                                           const std::optional<std::string>& subfolder) {
  const std::string sub = subfolder ? common::js_trimmed(*subfolder) : std::string();
  if (!sub.empty()) {
    // Joining an absolute path to root would replace root altogether, so it is refused. The ".."
    // test is on the plain text and also turns away a name such as "a..b".
    if (sub.find("..") != std::string::npos || std::filesystem::path(sub).is_absolute()) {
      return common::Error("Subdirectory must be a path inside the repository.");
    }
    const auto p = root / sub;
    if (!common::is_directory(p)) return common::Error("'" + sub + "' does not exist in this repository.");
    if (!is_test_project(p)) {
      return common::Error("'" + sub +
                           "' has no package.json, requirements.txt or pyproject.toml - it is not a test project.");
    }
    return p;
  }
  if (is_test_project(root)) return root;
  std::vector<std::string> names;
  std::error_code ec;
  // From here on the result is an error; the scan just collects names for its text. A read error
  // ends the loop without an exception and keeps the names found so far.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || !common::is_directory(it->path()) || !is_test_project(it->path())) continue;
    names.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the message the same from run to run.
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    return common::Error(
        "No test project found in this repository - no package.json, requirements.txt or pyproject.toml at "
        "the root or one level down. If the tests are deeper, use a subfolder and give its path.");
  }
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return common::Error(
      "The repository root is not a test project (no package.json, requirements.txt or pyproject.toml). "
      "Found one level down: " +
      list + ". Use a subfolder and give its name.");
}

std::pair<bool, std::string> test_connection(const secrets::Keys& keys, const std::filesystem::path& dir,
                                             std::string_view remote, std::string_view branch,
                                             const config::GitAuth& auth, const std::optional<HttpsCreds>& creds) {
  if (auto refused = guard(remote, branch)) return {false, *refused};
  auto env = GitCredEnv::setup(keys, auth, creds);
  if (!env.ok()) return {false, env.error().to_string()};
  auto run = run_tool("git", {"ls-remote", "--heads", "--", std::string(remote), std::string(branch)}, dir,
                      remote_env(*env), kNetworkLimit);
  if (!run.ok()) return {false, "Failed to run git: " + run.error().to_string()};
  if (!run->success()) return {false, "git ls-remote failed: " + common::js_trimmed(run->err)};
  // ls-remote also exits with success when no branch matches, so only its output tells whether the
  // branch is there.
  if (!run->out.empty()) return {true, "Connection OK - branch '" + std::string(branch) + "' found."};
  return {false, "Connected, but branch '" + std::string(branch) + "' was not found on the remote."};
}

common::Result<std::string> clone(const secrets::Keys& keys, std::string_view remote, std::string_view branch,
                                  const std::filesystem::path& destination, const config::GitAuth& auth,
                                  const std::optional<HttpsCreds>& creds, const LogSink& log) {
  if (common::js_trim(remote).empty()) return common::Error("No remote URL given.");
  if (auto refused = guard(remote, branch)) return common::Error(*refused);
  if (auto refused = transport_refusal(remote)) return common::Error(*refused);
  const std::string exists_text = destination.string() + " already exists - pick another name or remove it first.";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing. A failed lookup
  // is not reported here but left to the mkdir below.
  if (std::filesystem::symlink_status(destination, ec).type() != std::filesystem::file_type::not_found && !ec) {
    return common::Error(exists_text);
  }
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) {
      return common::Error(ec.message()).with_context("Failed to create " + destination.parent_path().string());
    }
  }
  // Set up before the destination is made, so a credential failure leaves no destination folder
  // behind.
  auto env = GitCredEnv::setup(keys, auth, creds);
  if (!env.ok()) return std::move(env).error();
  // Made here, exclusively, so that a folder that appeared since the check above is never
  // cloned into or removed; from now on every failure removes it again.
  if (::mkdir(destination.c_str(), 0755) != 0) {
    if (errno == EEXIST) return common::Error(exists_text);
    return common::Error::from_errno("Failed to create " + destination.string(), errno);
  }
  // Its destructor runs on each later return, and on an exception, and deletes the folder unless
  // keep was set. It holds a reference, so destination must outlive it, as the parameter does.
  struct RemoveUnlessKept {
    const std::filesystem::path& dir;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) remove_quietly(dir);
    }
  } created{destination};

  std::vector<std::string> args = {"clone", "--depth", "1"};
  const std::string b = common::js_trimmed(branch);
  // A blank branch adds no option, which leaves the choice to the remote's default branch. A given
  // one stands before the "--" as the value of --branch.
  if (!b.empty()) {
    args.emplace_back("--branch");
    args.push_back(b);
  }
  args.emplace_back("--");
  args.emplace_back(remote);
  args.push_back(destination.string());
  const EnvPairs pairs = remote_env(*env);
  // The remote is logged in full, so this must stay after guard, which turns away URLs that carry
  // a password or token.
  log("git clone " + std::string(remote) + "\n");
  auto run = run_tool("git", args, std::nullopt, pairs, kNetworkLimit);
  if (!run.ok()) return std::move(run).error().with_context("Failed to run git clone " + std::string(remote));
  // Both streams are logged before the exit status is looked at, so the log also has the output of
  // a failed clone.
  log(run->out);
  log(run->err);
  if (!run->success()) {
    const std::string tail = tail_lines(run->err);
    const std::string exit_text = run->code ? std::to_string(*run->code) : "a signal";
    // These are git's English messages, searched for in the last 12 lines alone; a match adds the
    // credentials hint to the error.
    const bool needs_creds = tail.find("could not read Username") != std::string::npos ||
                             tail.find("Authentication failed") != std::string::npos ||
                             tail.find("terminal prompts disabled") != std::string::npos;
    const std::string hint = needs_creds ? std::string(kCredentialsHint) : std::string();
    if (!tail.empty()) return common::Error("git clone failed (exit " + exit_text + "):\n" + tail + hint);
    return common::Error("git clone failed with exit code " + exit_text + hint);
  }
  auto head = run_tool("git", {"log", "-1", "--pretty=%h %s"}, destination, pairs, kLocalLimit);
  if (!head.ok()) return std::move(head).error().with_context("Failed to read HEAD after clone");
  const std::string line = common::js_trimmed(head->out);
  // Cloning an empty remote succeeds but leaves no commit to show. The exit status of git log is
  // not looked at; its empty output is the sign, and the new folder is removed on this return as
  // well.
  if (line.empty()) {
    return common::Error("Cloned " + std::string(remote) +
                         " but it has no checked-out commit - the remote is empty, or its default branch does "
                         "not exist. Name the branch explicitly and try again.");
  }
  // Set only once HEAD has been read; any return placed above this line deletes the clone.
  created.keep = true;
  return line;
}

common::Result<PulledHead> pull(const secrets::Keys& keys, const std::filesystem::path& project,
                                std::string_view remote, std::string_view branch, std::string_view env_pattern,
                                const config::GitAuth& auth, const std::optional<HttpsCreds>& creds,
                                const LogSink& log) {
  if (auto refused = guard(remote, branch)) return common::Error(*refused);
  // Comes before ensure_gitignore so that a folder outside any repository is refused without being
  // written to.
  if (!repository_root(project)) return common::Error(std::string(kNotARepository));
  if (auto kept = ensure_gitignore(project, env_pattern); !kept.ok()) {
    log("Warning: ensure_gitignore failed: " + kept.error().headline() + "\n");
  }
  auto env = GitCredEnv::setup(keys, auth, creds);
  if (!env.ok()) return std::move(env).error();
  const EnvPairs pairs = remote_env(*env);
  const std::string r(remote), b(branch);
  // The order matters: fetch writes FETCH_HEAD and the next two steps read it. checkout -B creates
  // the local branch or moves it to that commit, and reset --hard then discards remaining changes
  // to tracked files. Nothing is merged, so local commits missing from the remote drop off the
  // branch.
  const std::vector<std::string> steps[] = {
      {"fetch", "--prune", "--", r, b}, {"checkout", "-B", b, "FETCH_HEAD"}, {"reset", "--hard", "FETCH_HEAD"}};
  for (const auto& step : steps) {
    // Stops at the first failure; going on after a failed fetch could move the branch to a
    // FETCH_HEAD left by an earlier one.
    if (auto done = logged_step(project, pairs, step, log); !done.ok()) return std::move(done).error();
  }
  auto head = run_tool("git", {"log", "-1", "--pretty=%h %s"}, project, pairs, kLocalLimit);
  if (!head.ok()) return std::move(head).error().with_context("Failed to read HEAD");
  const std::string line = common::js_trimmed(head->out);
  log("HEAD is now at " + line + "\n");
  PulledHead out;
  const auto space = line.find(' ');
  // Splits at the first space: "a1b2c3 Fix login" gives the hash "a1b2c3" and the subject "Fix
  // login". Without a space the whole line is the hash and the subject stays empty.
  out.hash = line.substr(0, space);
  if (space != std::string::npos) out.subject = line.substr(space + 1);
  if (out.hash.empty()) out.hash = "unknown";
  return out;
}

}  // namespace git
