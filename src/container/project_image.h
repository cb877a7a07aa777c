// Per-version project images: reusing or building, once per image reference in the whole
// process, the docker image that holds a project at its current code version; the version
// pin that chooses an existing image instead; and the pruning of superseded images.
//
// Every operation runs docker (the client on PATH, talking to whatever engine DOCKER_HOST
// names) and blocks its caller; run them on the blocking pool or a thread of their own.
// Progress lines go to a LineFn, each ending in a newline, docker build's own output lines
// among them; it may be called from two threads at once.
//
// A hung daemon cannot hold a run forever: `image inspect` and `docker build` run under
// the limits of DockerLimits, and running past one fails the choice with a DockerTimeout
// error (never answered by falling back to the base image, which would hang the same way).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/settings_words.h"
#include "executor/executor.h"

namespace container {

using executor::LineFn;
using executor::Outcome;

// The image a run's container starts from.
struct BuiltImage {
  std::string tag;                                           // the reference to run
  std::string version;                                       // the code version it stands for, or the pin text
  std::optional<std::vector<std::string>> baked_pre_script;  // paths as inside the image
  bool operator==(const BuiltImage&) const = default;
};

// Nothing: no project image to use (no Playwright version, no code version, or for
// existing_image no image of this version yet).
using ImageChoice = common::Result<std::optional<BuiltImage>>;

// The error kinds the container executor must not answer with a fallback.
inline constexpr std::string_view kPinRefused = "PinRefused";
inline constexpr std::string_view kDockerTimeout = "DockerTimeout";
common::Error pin_refused(std::string message);
bool is_pin_refused(const common::Error& error);
bool is_docker_timeout(const common::Error& error);

struct DockerLimits {
  std::chrono::seconds query{60};    // each image inspect
  std::chrono::seconds build{3600};  // docker build
};

// Looks a variable up: its value, or none when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;
// A container setting: the variable's value trimmed of JavaScript white space; none when
// it is unset or blank.
std::optional<std::string> setting(const Lookup& vars, std::string_view name);

// OMBRIX_RUNNER_BUILD exactly "1" or "true", OMBRIX_EXECUTOR exactly "container" and no
// OMBRIX_RUNNER_IMAGE (values trimmed, empty ones unset).
bool runs_use_built_images(const Lookup& vars);
// runs_use_built_images, and no version pin in OMBRIX_RUNNER_VERSION.
bool pull_builds(const Lookup& vars);
// The trimmed pin; none when absent or blank.
std::optional<std::string> runner_version_pin(const std::optional<std::string>& value);

// The official Playwright image a project's container starts from when no project image is
// used: "<repository>:v<version>-jammy", the Python variant with the requirements.txt pin for
// kPython, the Node image with the Node project's version for any other runtime; nothing when
// no version is found.
std::optional<std::string> base_image(config::Runtime runtime, const std::filesystem::path& project);

// docker image inspect <reference> succeeded (within the limit, when given).
bool image_exists_within(std::string_view reference, std::optional<std::chrono::seconds> limit);

// Reuse or build. With a pin: the pinned image (PinRefused when there is none), nothing
// built. Otherwise the image of the current version, built under the reference's lock
// when missing; callers that waited for a build that failed fail with "The build of {}
// started by another run failed: {}". A successful build starts the pruning thread.
ImageChoice ensure_built_pinned(const std::filesystem::path& project, config::Runtime runtime,
                                const std::optional<std::string>& pin, const LineFn& log,
                                const DockerLimits& limits = {});
// ensure_built_pinned with the project's runtime and the pin of OMBRIX_RUNNER_VERSION.
ImageChoice ensure_built_image(const std::filesystem::path& project, const LineFn& log);
// Never builds, takes no lock, sends no progress line: the image of the current version
// (or of the pin) when it exists.
ImageChoice existing_image(const std::filesystem::path& project, config::Runtime runtime, std::chrono::seconds limit);

// ---- pins and pruning -----------------------------------------------------------------

// docker images --format {{.Tag}} <repository>: the tags in docker's order, blank lines
// and "<none>" left out; empty when docker fails.
std::vector<std::string> repo_tags(std::string_view repository);
// The tags of the project's image repository.
std::vector<std::string> built_versions(const std::filesystem::path& project);
// The project's current baked command when its digest is one of the pin's "-" pieces.
std::optional<std::vector<std::string>> pinned_pre_script(const std::filesystem::path& project, config::Runtime runtime,
                                                          std::string_view pin);
// OMBRIX_RUNNER_KEEP as a count: only ASCII digits that fit 64 bits, else 3.
std::uint64_t keep_count(const std::optional<std::string>& value);
// The content-digest versions other than `current`, in listing order, past the first
// keep - 1 of them.
std::vector<std::string> superseded_versions(const std::vector<std::string>& listed, std::string_view current,
                                             std::uint64_t keep);
// Removes the superseded images of the reference's repository (docker rmi, no force);
// every failure is silent.
void prune_superseded(const std::filesystem::path& project, std::string_view reference, const LineFn& log);

// The pin branches of ensure_built_pinned and existing_image.
ImageChoice pinned_choice(const std::filesystem::path& project, config::Runtime runtime, const std::string& pin,
                          const LineFn& log);
ImageChoice pinned_lookup(const std::filesystem::path& project, config::Runtime runtime, const std::string& pin,
                          std::chrono::seconds limit);

// ---- docker ---------------------------------------------------------------------------

// The folder the image and sweep commands run in: TMPDIR, else /tmp.
std::filesystem::path system_temp_dir();

// How one docker command ended: its error when it could not be started, else its
// collected output and outcome, and whether it was stopped at its time limit.
struct DockerRun {
  common::Result<Outcome> outcome = Outcome{};
  std::string output;
  bool timed_out = false;
  bool succeeded() const { return outcome.ok() && outcome->success; }
};
DockerRun docker(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 std::optional<std::chrono::seconds> limit);

}  // namespace container
