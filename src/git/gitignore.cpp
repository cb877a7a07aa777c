#include "git/gitignore.h"

#include <cerrno>

#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "git/git_runner.h"

namespace git {
namespace {

constexpr std::string_view kBeginMarkers[] = {
    kBlockBegin,
    "# >>> ombrix (managed) \u2014 do not edit by hand >>>",
    "# >>> trevane (managed) \u2014 do not edit by hand >>>",
};
constexpr std::string_view kEndMarkers[] = {kBlockEnd, "# <<< trevane (managed) <<<"};

template <std::size_t N>
bool is_one_of(std::string_view line, const std::string_view (&markers)[N]) {
  const std::string_view t = common::js_trim(line);
  for (auto m : markers)
    if (t == m) return true;
  return false;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(at));  // a last line without a line feed, never empty here
      break;
    }
    std::size_t end = nl;
    if (end > at && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(at, end - at));
    at = nl + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> managed_block(std::string_view env_pattern) {
  return {std::string(kBlockBegin),
          ".velmora.json",
          ".velmora.json.*",
          ".*.velmora.json.tmp-*",
          std::string(env_pattern) + "*",
          ".env",
          ".env.*",
          "run-history/",
          ".playwright-browsers-installed",
          std::string(kBlockEnd)};
}

std::string rewrite_gitignore(const std::optional<std::string>& current, std::string_view env_pattern) {
  const std::string text = current.value_or("");
  const auto block = managed_block(env_pattern);
  std::vector<std::string> out;
  std::vector<std::string> held;
  bool placed = false;
  bool inside = false;
  for (auto& line : split_lines(text)) {
    if (is_one_of(line, kBeginMarkers)) {
      if (inside) out.insert(out.end(), held.begin(), held.end());
      held.clear();
      if (!placed) {
        out.insert(out.end(), block.begin(), block.end());
        placed = true;
      }
      inside = true;
    } else if (is_one_of(line, kEndMarkers)) {
      held.clear();
      inside = false;
    } else if (inside) {
      held.push_back(std::move(line));
    } else {
      out.push_back(std::move(line));
    }
  }
  if (inside) out.insert(out.end(), held.begin(), held.end());
  if (!placed) {
    while (!out.empty() && common::js_is_blank(out.back())) out.pop_back();
    if (!out.empty()) out.emplace_back();
    out.insert(out.end(), block.begin(), block.end());
  }
  const auto first_nl = text.find('\n');
  const std::string eol = first_nl != std::string::npos && first_nl > 0 && text[first_nl - 1] == '\r' ? "\r\n" : "\n";
  std::string joined;
  for (const auto& line : out) joined += line + eol;
  return joined;
}

common::Status ensure_gitignore(const std::filesystem::path& project, std::string_view env_pattern) {
  const auto path = project / ".gitignore";
  std::optional<std::string> current;
  int errnum = 0;
  auto read = common::read_file(path, &errnum);
  if (read.ok()) {
    if (!common::is_valid(*read)) {
      return common::Error("the existing file is not UTF-8 text and was left as it is")
          .with_context(std::string(kGitignoreWriteFailed));
    }
    current = std::move(read).value();
  } else if (errnum != ENOENT) {
    return std::move(read)
        .error()
        .with_context("the existing file could not be read and was left as it is")
        .with_context(std::string(kGitignoreWriteFailed));
  }
  common::WriteOptions options;
  options.atomic = true;
  options.keep_mode = true;
  if (auto w = common::write_file(path, rewrite_gitignore(current, env_pattern), options); !w.ok()) {
    return std::move(w).error().with_context(std::string(kGitignoreWriteFailed));
  }
  if (!repository_root(project)) return common::ok_status();
  const auto block = managed_block(env_pattern);
  for (std::size_t i = 1; i + 1 < block.size(); ++i) {
    auto listed = run_tool("git", {"ls-files", "-z", "--", block[i]}, project, {}, kLocalLimit);
    if (!listed.ok()) continue;
    std::size_t at = 0;
    const std::string& names = listed->out;
    while (at < names.size()) {
      auto nul = names.find('\0', at);
      if (nul == std::string::npos) nul = names.size();
      if (nul > at) {
        (void)run_tool("git", {"rm", "-r", "--cached", "--quiet", "--", names.substr(at, nul - at)}, project, {},
                       kLocalLimit);
      }
      at = nul + 1;
    }
  }
  return common::ok_status();
}

}  // namespace git
