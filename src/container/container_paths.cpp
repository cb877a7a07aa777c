/*
 * Rewrites host folder paths inside free text to their container paths by substring search,
 * leaving a match alone when the next character continues a file name.
 */
#include "container/container_paths.h"

#include "common/unicode_class.h"
#include "common/utf8.h"

namespace container {
namespace {

bool continues_name(std::string_view rest) {
  if (rest.empty()) return false;
  const char c = rest.front();
  if (c == '-' || c == '.' || c == '_') return true;
  std::size_t pos = 0;
  return common::unicode::is_alphanumeric(common::next_code_point(rest, pos));
}

}  // namespace

std::string replace_path(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto found = text.find(from, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    const std::size_t after = found + from.size();
    // With from /h/p and to /work/project, "/h/p/a /h/p2" becomes "/work/project/a /h/p2"; the end
    // of the text also counts as the end of a name.
    if (continues_name(text.substr(after))) {
      out.append(from);
    } else {
      out.append(to);
    }
    at = after;
  }
  out.append(text.substr(at));
  return out;
}

std::string in_image_path(const std::filesystem::path& project, std::string_view text) {
  return replace_path(text, common::decode_lossy(project.string()), kProjectMount);
}

std::string translate(const std::filesystem::path& project, const std::filesystem::path& work, std::string_view text) {
  const std::string project_text = common::decode_lossy(project.string());
  const std::string work_text = common::decode_lossy(work.string());
  // For project /p and work folder /p/out, "/p/out/r" becomes /work/out/r. Replacing the project
  // first would give /work/project/out/r, which the work folder's text no longer matches.
  if (work_text.size() > project_text.size()) {
    return replace_path(replace_path(text, work_text, kOutMount), project_text, kProjectMount);
  }
  return replace_path(replace_path(text, project_text, kProjectMount), work_text, kOutMount);
}

}  // namespace container
