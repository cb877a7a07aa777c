// Version pins, pruning and the docker command helper of the project images.
#include <algorithm>
#include <cstdlib>

#include "common/env.h"
#include "common/js_trim.h"
#include "container/build_context.h"
#include "container/image_name.h"
#include "container/project_image.h"
#include "executor/capture.h"
#include "executor/local_process.h"

namespace container {

using executor::LineFn;
using executor::LocalProcess;
using executor::run_capturing;
namespace {

namespace fs = std::filesystem;

// Must join exactly as image_version does, or pinned_pre_script would compute another digest for
// the same command. Both add a separator only once the result is not empty.
std::string joined(const std::vector<std::string>& words, std::string_view by) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += by;
    out += w;
  }
  return out;
}

}  // namespace

// The code domain marks the error, so is_pin_refused can recognise it without reading the message.
common::Error pin_refused(std::string message) {
  return common::Error(std::move(message)).with_code(std::string(kPinRefused), 1);
}
bool is_pin_refused(const common::Error& error) { return error.code_domain() == kPinRefused; }
bool is_docker_timeout(const common::Error& error) { return error.code_domain() == kDockerTimeout; }

// A blank value counts as unset: "  " gives nothing, and " x " gives "x".
std::optional<std::string> setting(const Lookup& vars, std::string_view name) {
  auto value = vars(name);
  if (!value) return std::nullopt;
  std::string trimmed(common::js_trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> runner_version_pin(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = common::js_trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

fs::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? fs::path(t) : fs::path("/tmp");
}

// Separates two kinds of failure: the outcome holds an error when the process could not be run,
// and otherwise the exit result, which may itself be unsuccessful. Without a limit the spec keeps
// its own default timeout.
DockerRun docker(const std::vector<std::string>& args, const fs::path& cwd, std::optional<std::chrono::seconds> limit) {
  executor::TaskSpec spec("docker", cwd);
  spec.add_args(args);
  if (limit) spec.timeout = *limit;
  // The steady clock keeps a change of the system time from distorting the elapsed time.
  const auto started = std::chrono::steady_clock::now();
  auto captured = run_capturing(LocalProcess(), spec);
  DockerRun run;
  if (!captured.ok()) {
    run.outcome = std::move(captured).error();
    return run;
  }
  run.outcome = captured->outcome;
  run.output = std::move(captured->output);
  // A timeout is inferred from a missing exit code together with the elapsed time. A process that
  // a signal ends after 2 s of a 30 s limit is therefore not reported as timed out.
  run.timed_out = limit && !captured->outcome.code && std::chrono::steady_clock::now() - started >= *limit;
  return run;
}

// Keeps the order in which docker lists the tags, which superseded_versions depends on. A failed
// listing looks the same as a repository without images.
std::vector<std::string> repo_tags(std::string_view repository) {
  const auto run = docker({"images", "--format", "{{.Tag}}", std::string(repository)}, system_temp_dir(), std::nullopt);
  std::vector<std::string> tags;
  if (!run.succeeded()) return tags;
  std::string_view rest = run.output;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const auto line = common::js_trim(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line != "<none>") tags.emplace_back(line);
  }
  return tags;
}

std::vector<std::string> built_versions(const fs::path& project) { return repo_tags(image_repository(project)); }

// Reports the project's present command only if the pinned image was built with it, which shows in
// the version: "abc1234-1f2e3d4c-bun" is split at the dashes and each part is compared with the
// command's digest.
std::optional<std::vector<std::string>> pinned_pre_script(const fs::path& project, config::Runtime runtime,
                                                          std::string_view pin) {
  auto baked = baked_pre_script(project, runtime);
  if (!baked.command) return std::nullopt;
  const std::string digest = short_digest(joined(*baked.command, " "));
  // Digests are lowercase hex, while the pin may have been typed in capitals.
  std::string lower(pin);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::size_t start = 0;
  while (true) {
    const auto dash = lower.find('-', start);
    if (lower.substr(start, dash == std::string::npos ? std::string::npos : dash - start) == digest) {
      return std::move(baked.command);
    }
    if (dash == std::string::npos) return std::nullopt;
    start = dash + 1;
  }
}

// Looks under the current repository name, then under the legacy one, and retags a legacy image so
// that the next lookup finds it at the first step.
ImageChoice pinned_choice(const fs::path& project, config::Runtime runtime, const std::string& pin, const LineFn& log) {
  const auto listed = built_versions(project);
  // Tags are stored in sanitised form, so the pin is compared in that form too: "V1_2" is looked
  // up as "v1-2".
  const std::string cleaned = sanitise(pin);
  const std::string reference = project_image_tag(project, pin);
  const auto has = [&](const std::vector<std::string>& tags) {
    return std::find(tags.begin(), tags.end(), cleaned) != tags.end();
  };
  if (!has(listed)) {
    const std::string legacy = legacy_repository(project);
    if (!has(repo_tags(legacy))) {
      return pin_refused("No image built for version '" + pin +
                         "'. Available: " + (listed.empty() ? std::string("none") : joined(listed, ", ")));
    }
    const auto retag = docker({"tag", legacy + ":" + cleaned, reference}, system_temp_dir(), std::nullopt);
    if (!retag.succeeded()) {
      return pin_refused("Version '" + pin + "' was built before 1.7.0 as " + legacy + ":" + pin +
                         " and could not be retagged.");
    }
  }
  log("[ombrix] pinned to " + reference + "\n");
  return std::optional<BuiltImage>(BuiltImage{reference, pin, pinned_pre_script(project, runtime, pin)});
}

// Asks for one reference within the limit, with no listing, no legacy name and no retagging, so an
// image known only under its legacy name is refused here.
ImageChoice pinned_lookup(const fs::path& project, config::Runtime runtime, const std::string& pin,
                          std::chrono::seconds limit) {
  const std::string reference = project_image_tag(project, pin);
  if (!image_exists_within(reference, limit)) return pin_refused("No image built for version '" + pin + "'.");
  return std::optional<BuiltImage>(BuiltImage{reference, pin, pinned_pre_script(project, runtime, pin)});
}

// " 5 " gives 5, while "-1", "3x" and a number too large for 64 bits give the default. "0" is
// valid and turns pruning off in prune_superseded.
std::uint64_t keep_count(const std::optional<std::string>& value) {
  constexpr std::uint64_t kDefault = 3;
  if (!value) return kDefault;
  const auto text = common::js_trim(*value);
  if (text.empty()) return kDefault;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefault;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a digit of 5 still fits exactly, and 6 does not.
    if (n > (UINT64_MAX - digit) / 10) return kDefault;
    n = n * 10 + digit;
  }
  return n;
}

// The current version takes one of the kept places, so keep - 1 others pass. With keep 3, current
// "c-d" and the list c-d, c-c, c-b, c-a, only "c-a" is returned. Versions without the "c-" prefix
// are neither returned nor counted.
std::vector<std::string> superseded_versions(const std::vector<std::string>& listed, std::string_view current,
                                             std::uint64_t keep) {
  std::vector<std::string> out;
  std::uint64_t passed = 0;
  for (const auto& version : listed) {
    if (!version.starts_with("c-") || version == current) continue;
    // Checking keep first prevents keep - 1 from wrapping; a keep of 0 would return every other
    // "c-" version.
    if (keep > 0 && passed < keep - 1) {
      ++passed;
      continue;
    }
    out.push_back(version);
  }
  return out;
}

void prune_superseded(const fs::path& project, std::string_view reference, const LineFn& log) {
  const std::uint64_t keep = keep_count(common::var("OMBRIX_RUNNER_KEEP"));
  // This must come before superseded_versions, which treats 0 as keeping none of the others.
  if (keep == 0) return;
  const auto colon = reference.find(':');
  const std::string repository(reference.substr(0, colon));
  const std::string current(colon == std::string_view::npos ? std::string_view() : reference.substr(colon + 1));
  for (const auto& version : superseded_versions(built_versions(project), current, keep)) {
    const std::string removed = repository + ":" + version;
    // Docker can refuse, for instance while a container uses the image. That is passed over
    // silently, and the version is considered again at the next pruning.
    if (docker({"rmi", removed}, system_temp_dir(), std::nullopt).succeeded()) {
      log("[ombrix] removed superseded image " + removed + "\n");
    }
  }
}

}  // namespace container
