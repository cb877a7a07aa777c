/*
 * Walks a folder recursively through the error-code forms of the file-system calls, and turns the
 * first failure into a message with the action, the path and the system's reason. A failure in a
 * nested folder passes up unchanged.
 */
#include "report/tree_copy.h"

#include <cerrno>
#include <system_error>

namespace tree_copy {
namespace {

namespace fs = std::filesystem;

common::Error fs_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return common::Error(what + " '" + path.string() + "': " + ec.message());
}

}  // namespace

common::Status copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fs_error("Failed to create folder", destination, ec);
  fs::directory_iterator it(source, ec);
  if (ec) return fs_error("Failed to read folder", source, ec);
  for (; it != fs::directory_iterator(); ) {
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    // Does not follow links, so a link to a folder is never walked into.
    const fs::file_status own = it->symlink_status(ec);
    if (ec) return fs_error("Failed to read the type of", from, ec);
    if (fs::is_directory(own)) {
      if (auto s = copy_tree(from, to); !s.ok()) return s;
    } else {
      if (fs::is_symlink(own)) {
        const fs::file_status target = fs::status(from, ec);
        if (!ec && fs::is_directory(target)) {
          // ec holds no error here, so the code is made by hand.
          return fs_error("Failed to copy", from, std::make_error_code(std::errc::is_a_directory));
        }
      }
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fs_error("Failed to copy", from, ec);
    }
    // Reports failure through ec, where ++ would throw.
    it.increment(ec);
    if (ec) return fs_error("Failed to read folder", source, ec);
  }
  return common::ok_status();
}

}  // namespace tree_copy
