/*
 * Locates an instance's folders under its root and carries data from older layouts into the
 * current one. The migrations skip a target that is already there, so running them again is
 * harmless, and they print failures instead of returning them. instance_dir accepts both layouts,
 * so a folder that could not be moved is still found. The copying of a project's reports relies on
 * copy_tree for nested folders and leaves the originals in place.
 */
#include "config/paths.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/console.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "config/config_file.h"

namespace config {
namespace {

void move_folder(const fs::path& root, std::string_view name) {
  const fs::path old_dir = root / std::string(name);
  const fs::path app = root / std::string(kAppDir);
  const fs::path new_dir = app / std::string(name);
  // An existing target wins, even when the old folder is there too: nothing is merged or
  // overwritten.
  if (!common::exists(old_dir) || common::exists(new_dir)) return;
  std::error_code ec;
  fs::create_directories(app, ec);
  if (ec) {
    common::err_line("  Could not create " + std::string(kAppDir) + ": " + ec.message());
    return;
  }
  const std::string n(name);
  const std::string a(kAppDir);
  if (::rename(old_dir.c_str(), new_dir.c_str()) == 0) {
    common::out_line("  Moved " + n + "/ -> " + a + "/" + n + "/");
  } else {
    // errno is saved first, because building the message may change it.
    const int e = errno;
    common::err_line("  Could not move " + n + "/ into " + a + "/ (" + common::Error::errno_text(e) +
                     "). Still reading it where it is; move it by hand when the runner is "
                     "stopped if you want them together.");
  }
}

void move_file(const fs::path& root, std::string_view old_name, const fs::path& new_rel) {
  const fs::path old_file = root / std::string(old_name);
  const fs::path new_file = root / new_rel;
  if (!common::exists(old_file) || common::exists(new_file)) return;
  std::error_code ec;
  fs::create_directories(new_file.parent_path(), ec);
  if (ec) {
    common::err_line("  Could not create " + new_file.parent_path().string() + ": " + ec.message());
    return;
  }
  // The old file is removed only after the copy has succeeded, so a failure leaves it readable
  // where it was. Its lock file goes with it.
  if (auto s = config::copy_file_atomic(old_file, new_file); !s.ok()) {
    common::err_line("  Could not move " + std::string(old_name) +
                     " into the .ombrix layout: " + s.error().to_string());
    return;
  }
  (void)::unlink(old_file.c_str());
  (void)::unlink(config::with_suffix(old_file, ".lock").c_str());
  common::out_line("  Moved " + std::string(old_name) + " -> " + new_rel.string());
}

}  // namespace

// The current place is preferred, then the older one. When neither exists the current path is
// returned, so new folders are created in the new layout; the function itself creates nothing.
fs::path instance_dir(const fs::path& root, std::string_view name) {
  const fs::path current = root / std::string(kAppDir) / std::string(name);
  if (common::exists(current)) return current;
  const fs::path older = root / std::string(name);
  if (common::exists(older)) return older;
  return current;
}

// Keeps ASCII letters, digits, "-" and "_", and turns each other character into one "_". A
// multi-byte character counts once: "a/é" gives "a__", not "a___".
std::string safe_project_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[pos]);
    if (c < 0x80) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++pos;
      continue;
    }
    (void)common::next_code_point(name, pos);  // one replacement per character
    out += '_';
  }
  return out;
}

// Dots and slashes are replaced too, so a project named ".." becomes "__" and stays a single
// folder below the run history. An empty name would otherwise yield the history folder itself.
fs::path project_report_dir(const fs::path& root, std::string_view project_name) {
  std::string safe = safe_project_name(project_name);
  if (safe.empty()) safe = "project";
  return instance_dir(root, "run-history") / safe;
}

// Makes a path absolute and normal by its text alone: it need not exist and links are not
// resolved. For "/a/b/../../../c" the two parts are popped, the third ".." has nothing left to pop
// and is ignored, and the result is "/c".
fs::path node_resolve(const fs::path& path) {
  fs::path joined = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // If the working directory cannot be read, the relative path is kept and ends up directly
    // below "/".
    joined = ec ? path : cwd / path;
  }
  std::vector<std::string> parts;
  for (const auto& component : joined) {
    const std::string c = component.string();
    if (c.empty() || c == "/" || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  fs::path out("/");
  for (const auto& p : parts) out /= p;
  return out;
}

// The steps are independent, so a failed one does not hold back the rest. Once a source has been
// moved, its step does nothing on later runs.
void migrate_runner_layout(const fs::path& root) {
  move_folder(root, "projects");
  move_folder(root, "run-history");
  move_file(root, ".trevane.json", fs::path(std::string(kAppDir)) / "settings.json");
  move_file(root, ".trevane-keys.json", fs::path(std::string(kKeysDir)) / "runner-keys.json");
}

void migrate_report_dir(const fs::path& old_dir, const fs::path& new_dir) {
  if (!common::is_directory(old_dir)) return;
  std::error_code ec;
  // Canonical paths reveal that two spellings or a link name the same directory, which must not be
  // copied into itself. A path that cannot be resolved, such as a new directory not yet created,
  // is compared as given.
  fs::path old_canon = fs::canonical(old_dir, ec);
  if (ec) old_canon = old_dir;
  fs::path new_canon = fs::canonical(new_dir, ec);
  if (ec) new_canon = new_dir;
  if (old_canon == new_canon) return;
  if (common::exists(new_dir / ".adopted-from-project")) return;
  {
    // A missing directory sets the error and passes on to creation, and so does an empty one. A
    // single entry is enough to count as in use.
    fs::directory_iterator it(new_dir, ec);
    if (!ec && it != fs::directory_iterator()) return;  // already in use
  }
  // The run history is its owner's alone (the storage tightens what the copies bring).
  if (auto made = common::create_private_dirs(new_dir); !made.ok()) {
    common::err_line("  Could not create " + new_dir.string() + ": " + made.error().to_string());
    return;
  }
  fs::directory_iterator it(old_dir, ec);
  if (ec) {
    common::err_line("  Could not read " + old_dir.string() + ": " + ec.message());
    return;
  }
  // One failed entry does not stop the others. The marker is written after the loop even when some
  // failed, so the copy is not attempted again.
  std::size_t failed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path source = it->path();
    const fs::path target = new_dir / source.filename();
    std::error_code type_ec;
    const bool dir = fs::is_directory(source, type_ec);  // follows a link at this level
    common::Status s = dir ? copy_tree(source, target) : config::copy_file(source, target, false);
    if (!s.ok()) {
      ++failed;
      common::err_line("  Could not copy " + source.string() + ": " + s.error().to_string());
    }
  }
  (void)config::write_text_atomic(new_dir / ".adopted-from-project", old_dir.string() + "\n");
  std::string tail;
  if (failed > 0) tail = ", " + std::to_string(failed) + " entr(ies) failed";
  common::out_line("  Copied reports: " + old_dir.string() + " -> " + new_dir.string() + tail +
                   " (the originals are left in the project)");
}

// Copies recursively and stops at the first failure, leaving what was already copied. The caller
// counts the whole subtree as one failed entry.
common::Status copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return common::Error(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return common::Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::Error(ec.message());
    const fs::path to = target / it->path().filename();
    // The type is taken without following links, so a link to a directory is handed to copy_file
    // instead of being descended into. This also keeps a cycle of links from recursing forever.
    const auto status = it->symlink_status(ec);  // the entry's own type
    if (ec) return common::Error(ec.message());
    const bool dir = status.type() == fs::file_type::directory;
    common::Status s = dir ? copy_tree(it->path(), to) : config::copy_file(it->path(), to, false);
    if (!s.ok()) return s;
  }
  // A failed increment turns the iterator into the end iterator, so the loop finishes without
  // running its own check. Without this test a partly read directory would be reported as copied.
  if (ec) return common::Error(ec.message());
  return common::ok_status();
}

}  // namespace config
