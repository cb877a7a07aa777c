/*
 * Prepares what an image build needs: a folder with the project's files, the Dockerfile text and
 * the pre-script command to run in the image. stage_context fills "project" with the tree and
 * "install" with the manifests, and lists the manifests it found. dockerfile_for takes such a list
 * and, when it is not empty, installs dependencies from "install" before the project is copied.
 * pre_script_in_image gives the command that dockerfile_for can take as its last RUN.
 */
#include "container/build_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "adapters/pre_script.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "container/container_paths.h"
#include "container/image_name.h"
#include "executor/task_spec.h"

namespace container {
namespace {

namespace fs = std::filesystem;

// These pieces are joined by dockerfile_for into one RUN. A piece ending in a backslash must be
// followed by another, and one starting with "&&" must follow a continued line. Removing the
// package lists in the same RUN keeps them out of the layer.
constexpr std::string_view kAptUpdate = "RUN apt-get update \\";
constexpr std::string_view kAptInstall = "     && apt-get install -y --no-install-recommends build-essential \\";
constexpr std::string_view kAptClean = "     && rm -rf /var/lib/apt/lists/*";
constexpr std::string_view kBunCopy = "COPY --from=oven/bun:1 /usr/local/bin/bun /usr/local/bin/bun";
constexpr std::string_view kNpmInstall =
    "     && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit "
    "--no-fund; fi";
constexpr std::string_view kBunInstall =
    "RUN if [ -f bun.lock ] || [ -f bun.lockb ]; then bun install --frozen-lockfile; else bun install; fi";
constexpr std::string_view kPipInstall =
    "RUN if [ -f requirements.txt ]; then pip install --no-cache-dir -r requirements.txt; fi";

// Package manager settings, which can hold registry credentials. copy_tree skips them at every
// depth; they reach the context only as manifests in "install", and the install steps delete them
// after use.
bool never_copied(std::string_view name) { return name == ".npmrc" || name == "bunfig.toml"; }

// Tries a real open instead of reading the permission bits, so that a file this process cannot
// read is skipped and does not fail the copy.
bool readable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

common::Error fs_error(const std::string& what, const std::error_code& ec) {
  return common::Error(what + ": " + ec.message());
}

std::vector<std::string_view> manifests_of(config::Runtime runtime, std::string_view package_manager) {
  if (runtime == config::Runtime::kPython) return {"requirements.txt", "constraints.txt"};
  if (package_manager == "bun") return {"package.json", "bun.lock", "bun.lockb", "bunfig.toml", ".npmrc"};
  return {"package.json", "package-lock.json", "npm-shrinkwrap.json", ".npmrc"};
}

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (u < 0x20 || u == 0x7f) {
      // A backslash, "u", four digits and the closing NUL make seven.
      char buf[7];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class Lines {
 public:
  Lines& operator<<(std::string_view line) {
    text_.append(line);
    text_ += '\n';
    return *this;
  }
  // The line with " \" appended: the shell command goes on on the next line.
  Lines& cont(std::string_view line) {
    text_.append(line);
    text_ += " \\\n";
    return *this;
  }
  // Moves the text out, so it is the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

// Copies one folder and calls itself for each subfolder. The count in files is added to and never
// reset, and covers regular files only, not links or folders. Sockets, pipes and devices match no
// branch and are left out.
common::Status copy_tree(const fs::path& source, const fs::path& target, const std::vector<std::string>& patterns,
                         std::size_t& files) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fs_error("Failed to create " + target.string(), ec);
  fs::directory_iterator it(source, ec), end;
  // A folder that cannot be listed leaves an empty target and is not an error.
  if (ec) return common::ok_status();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& from = it->path();
    const std::string name = common::decode_lossy(from.filename().string());
    // Decided by the bare name before anything else, so an ignored folder is never entered.
    if (is_ignored(name, patterns) || never_copied(name)) continue;
    std::error_code type_ec;
    // Does not follow links: a link is recreated as a link, and one that points to a parent folder
    // cannot cause endless recursion.
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    const fs::path to = target / from.filename();
    if (fs::is_symlink(status)) {
      const auto link = fs::read_symlink(from, ec);
      if (ec) return fs_error("Failed to read the link " + from.string(), ec);
      // Unlike copy_file below, this does not overwrite: a link already in the target is an error,
      // so the target should start empty.
      fs::create_symlink(link, to, ec);
      if (ec) return fs_error("Failed to create the link " + to.string(), ec);
    } else if (fs::is_regular_file(status)) {
      if (!readable(from)) continue;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fs_error("Failed to copy " + from.string() + " to " + to.string(), ec);
      ++files;
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_tree(from, to, patterns, files); !copied.ok()) return copied;
    }
  }
  return common::ok_status();
}

// Unlike copy_tree, the manifest loop follows links, so a linked lock file arrives as its
// contents. Missing or unreadable manifests are passed over, and the returned list names just
// those really copied.
common::Result<Staged> stage_context(const fs::path& project, const fs::path& context, config::Runtime runtime) {
  Staged staged;
  const auto patterns = ignore_patterns(runtime);
  if (auto copied = copy_tree(project, context / "project", patterns, staged.files); !copied.ok()) {
    return std::move(copied).error();
  }
  const fs::path install = context / "install";
  std::error_code ec;
  fs::create_directories(install, ec);
  if (ec) return fs_error("Failed to create " + install.string(), ec);
  const std::string package_manager = adapters::npm_program(project);
  for (const std::string_view name : manifests_of(runtime, package_manager)) {
    const fs::path from = project / name;
    std::error_code is_ec;
    if (!fs::is_regular_file(from, is_ec) || !readable(from)) continue;
    fs::copy_file(from, install / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return fs_error("Failed to copy " + from.string() + " to " + (install / name).string(), ec);
    staged.manifests.emplace_back(name);
  }
  return staged;
}

// Writes one of three shapes: Python in a single stage, npm or bun with manifests in two stages,
// and npm or bun without manifests in a single stage. Where manifests exist they are copied before
// the project, so a change to the tests alone lets the build cache reuse the installed
// dependencies.
std::string dockerfile_for(config::Runtime runtime, std::string_view package_manager, std::string_view base,
                           const std::vector<std::string>& manifests,
                           const std::optional<std::vector<std::string>>& baked) {
  const std::string from = "FROM " + std::string(base);
  const bool bun = package_manager == "bun";
  const bool staged = !manifests.empty();
  Lines out;
  out << kDockerfileHeader;
  if (runtime == config::Runtime::kPython) {
    out << from << "WORKDIR /work/project";
    if (staged) {
      out << "COPY install/ ./" << kPipInstall << "COPY project/ ./";
    } else {
      out << "COPY project/ ./" << kPipInstall;
    }
  } else if (staged) {
    // The compiler packages are installed in this stage only; the final stage starts again from
    // the base and takes just the project folder from it.
    out << from + " AS install"
        << "WORKDIR /work/project"
        << "COPY install/ ./" << kAptUpdate << kAptInstall;
    if (bun) {
      // For bun the RUN has to end here, because the bun program must be copied in before it can
      // install. For npm the same RUN goes on through the install.
      out << kAptClean << kBunCopy;
      out.cont(kBunInstall) << "     && rm -f bunfig.toml .npmrc";
    } else {
      out.cont(kAptClean).cont(kNpmInstall) << "     && rm -f .npmrc";
    }
    out << from << "WORKDIR /work/project";
    if (bun) out << kBunCopy;
    // The project comes second, so its own files replace those of the same name from the install
    // stage.
    out << "COPY --from=install /work/project ./"
        << "COPY project/ ./";
  } else {
    out << from << "WORKDIR /work/project"
        << "COPY project/ ./" << kAptUpdate << kAptInstall;
    if (bun) {
      out << kAptClean << kBunCopy << kBunInstall;
    } else {
      out.cont(kAptClean) << kNpmInstall;
    }
  }
  // The JSON form of RUN starts the program without a shell, so arguments need no shell quoting:
  // "node" and "a b.js" give RUN ["node", "a b.js"].
  if (baked && !baked->empty()) {
    std::string line = "RUN [";
    for (std::size_t i = 0; i < baked->size(); ++i) {
      if (i > 0) line += ", ";
      line += json_quoted((*baked)[i]);
    }
    out << line + "]";
  }
  return out.take();
}

// Has three outcomes: an empty result when the script is off or blank, an error when it cannot be
// resolved, or a command. The program and each argument pass through in_image_path, since paths on
// this machine do not hold inside the image.
PreScriptBake pre_script_in_image(const fs::path& project, config::Runtime runtime,
                                  const std::optional<std::string>& config) {
  const auto settings = config::settings().load_velmora(project).project_settings;
  if (!settings.pre_script_enabled || common::js_is_blank(settings.pre_script)) return {};
  auto resolved = adapters::resolve(project, runtime, settings.pre_script, config);
  if (!resolved.ok()) return PreScriptBake{std::nullopt, resolved.error()};
  std::vector<std::string> command{container::in_image_path(project, executor::text(resolved->program))};
  for (const auto& arg : resolved->args) command.push_back(container::in_image_path(project, arg));
  return PreScriptBake{std::move(command), std::nullopt};
}

PreScriptBake baked_pre_script(const fs::path& project, config::Runtime runtime) {
  std::error_code ec;
  // Only this exact file name is passed on; with any other configuration file the script is
  // resolved without one.
  const bool ts = fs::exists(project / "playwright.config.ts", ec) && !ec;
  return pre_script_in_image(project, runtime, ts ? std::optional<std::string>("playwright.config.ts") : std::nullopt);
}

}  // namespace container
