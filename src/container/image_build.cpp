// Reusing and building project images, one build per reference in the process.
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "adapters/adapters.h"
#include "common/console.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "container/build_context.h"
#include "container/image_name.h"
#include "container/project_image.h"
#include "executor/local_process.h"
#include "executor/playwright_version.h"
#include "runner/workspace.h"

namespace container {

using executor::LineFn;
using executor::LocalProcess;
namespace {

namespace fs = std::filesystem;

// One reference's build lock; `failure` (guarded by `mu`) is the top-level message of the
// last build of that reference that failed, none after a success.
struct BuildLock {
  std::mutex mu;
  std::optional<std::string> failure;
};

// Reference -> its lock; entries are never removed.
std::shared_ptr<BuildLock> build_lock(const std::string& reference) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<BuildLock>> LOCKS;
  // This lock covers only the lookup in the map. The long wait for a build happens on the entry's
  // own mutex, so builds of different references do not hold each other up.
  std::lock_guard hold(registry_mu);
  auto& slot = LOCKS[reference];
  if (!slot) slot = std::make_shared<BuildLock>();
  return slot;
}

// A timeout is kept apart from a missing image, so that an engine which does not answer leads to
// an error and not to a build.
enum class Inspected { kPresent, kMissing, kTimedOut };

Inspected inspect(std::string_view reference, std::optional<std::chrono::seconds> limit) {
  const auto run = docker({"image", "inspect", std::string(reference)}, system_temp_dir(), limit);
  if (run.timed_out) return Inspected::kTimedOut;
  // Any failure other than a timeout counts as missing, not just an unknown reference.
  return run.succeeded() ? Inspected::kPresent : Inspected::kMissing;
}

// The code kDockerTimeout sets this error apart from an ordinary build failure, for which
// from_vars_building falls back to the base image.
common::Error inspect_timeout(std::string_view reference, std::chrono::seconds limit) {
  return common::Error(fmt::format("docker did not answer 'image inspect {}' within {}s; is the docker engine "
                                   "(DOCKER_HOST) reachable?",
                                   reference, limit.count()))
      .with_code(std::string(kDockerTimeout), 1);
}

// Everything a choice of the current version needs, or nothing (no base image, no code
// version).
struct Plan {
  std::string base;
  std::string code_version;
  std::optional<std::vector<std::string>> baked;
  std::string package_manager;
  std::string reference;
};

std::optional<Plan> plan_for(const fs::path& project, config::Runtime runtime) {
  auto base = base_image(runtime, project);
  if (!base) return std::nullopt;
  auto code = project_version(project);
  if (!code) return std::nullopt;
  auto baked = baked_pre_script(project, runtime);
  // A refused pre-script is only reported; the plan still goes ahead with whatever command the
  // result holds.
  if (baked.refused) common::err_line("[ombrix] pre-script not baked into the image: " + *baked.refused);
  Plan plan;
  plan.base = std::move(*base);
  plan.code_version = std::move(*code);
  plan.baked = std::move(baked.command);
  // Any setting other than "bun" becomes "npm", so the reference and the Dockerfile work from the
  // same two possible values.
  plan.package_manager =
      config::settings().load_velmora(project).project_settings.package_manager == "bun" ? "bun" : "npm";
  // The reference is derived from the code version, the baked command, the runtime and the package
  // manager. That is why finding it in docker is enough to reuse the image without looking inside.
  plan.reference =
      project_image_tag(project, image_version(plan.code_version, plan.baked, runtime, plan.package_manager));
  return plan;
}

BuiltImage built(const Plan& plan) { return BuiltImage{plan.reference, plan.code_version, plan.baked}; }

// Stages the context, writes the Dockerfile and runs docker build, in that order, because the
// Dockerfile's text needs the manifests found by staging. The Dockerfile lies beside the context
// folder and is passed with -f, so it does not become part of the context.
common::Status build(const fs::path& project, config::Runtime runtime, const Plan& plan, const LineFn& log,
                     std::chrono::seconds limit) {
  auto workspace = runner::Workspace::create_in(system_temp_dir(), "image");
  if (!workspace.ok()) return std::move(workspace).error();
  const fs::path dockerfile = workspace->path() / "Dockerfile";
  const fs::path context = workspace->path() / "context";
  log("[ombrix] staging the build context of " + plan.reference + "\n");
  auto staged = stage_context(project, context, runtime);
  if (!staged.ok()) return std::move(staged).error();
  const std::string text = dockerfile_for(runtime, plan.package_manager, plan.base, staged->manifests, plan.baked);
  if (auto written = common::write_file(dockerfile, text); !written.ok()) {
    return std::move(written).error().with_context("Failed to write " + dockerfile.string());
  }
  log(fmt::format("[ombrix] building {} from {} ({} file(s))\n", plan.reference, plan.base, staged->files));
  executor::TaskSpec spec("docker", project);
  spec.add_args({"build", "-f"}).arg(dockerfile).arg("-t").arg(plan.reference).arg("--force-rm").arg(context);
  spec.timeout = limit;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = LocalProcess().run(spec, log);
  if (!outcome.ok()) return std::move(outcome).error();
  if (outcome->success) return common::ok_status();
  // No exit code and at least `limit` elapsed means the build was stopped for time. With a limit
  // of 600s, a build that ends without a code after 20s is reported below as an ordinary failure
  // that exited null.
  if (!outcome->code && std::chrono::steady_clock::now() - started >= limit) {
    return common::Error(fmt::format("docker build of {} did not finish within {}s and was stopped; is the docker "
                                     "engine (DOCKER_HOST) answering?",
                                     plan.reference, limit.count()))
        .with_code(std::string(kDockerTimeout), 1);
  }
  return common::Error(fmt::format("Failed to build {} (docker build exited {})", plan.reference,
                                   outcome->code ? std::to_string(*outcome->code) : std::string("null")));
}

void start_pruning(const fs::path& project, const std::string& reference) {
  try {
    // The thread is detached and may outlive this call, so it captures copies of the project path
    // and the reference. The caller gets its image without waiting for the pruning.
    std::thread([project, reference] {
      prune_superseded(project, reference, [](std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        common::out_line(line);
      });
    }).detach();
  } catch (...) {
    // Without a thread the superseded images stay until the next build prunes them.
  }
}

}  // namespace

std::optional<std::string> base_image(config::Runtime runtime, const fs::path& project) {
  const bool python = runtime == config::Runtime::kPython;
  const auto version =
      python ? executor::python_playwright_version(project) : executor::node_playwright_version(project);
  if (!version) return std::nullopt;
  // For a Python project with version 1.48.0 this gives kPythonBaseRepo followed by
  // ":v1.48.0-jammy".
  return std::string(python ? executor::kPythonBaseRepo : executor::kNodeBaseRepo) + ":v" + *version + "-jammy";
}

bool runs_use_built_images(const Lookup& vars) {
  const auto build = setting(vars, "OMBRIX_RUNNER_BUILD");
  const auto executor = setting(vars, "OMBRIX_EXECUTOR");
  // An explicit image rules out built ones, matching from_vars_building, which does not call its
  // build callback when OMBRIX_RUNNER_IMAGE is set.
  return build && (*build == "1" || *build == "true") && executor == "container" &&
         !setting(vars, "OMBRIX_RUNNER_IMAGE");
}

bool pull_builds(const Lookup& vars) {
  const auto version = vars("OMBRIX_RUNNER_VERSION");
  // A pinned version answers false, since ensure_built_pinned then takes the pinned image and does
  // not build the project's current version.
  return runs_use_built_images(vars) && !runner_version_pin(version);
}

bool image_exists_within(std::string_view reference, std::optional<std::chrono::seconds> limit) {
  // False covers a timeout as well as a missing image, so a caller that must tell them apart needs
  // inspect.
  return inspect(reference, limit) == Inspected::kPresent;
}

// A pin bypasses the plan and the build lock altogether. Otherwise the image is looked up without
// the lock, then again with it, and built only if both lookups miss. An empty choice means there
// is nothing to build, while an error means a build or a docker query failed.
ImageChoice ensure_built_pinned(const fs::path& project, config::Runtime runtime, const std::optional<std::string>& pin,
                                const LineFn& log, const DockerLimits& limits) {
  if (pin) return pinned_choice(project, runtime, *pin, log);
  const auto plan = plan_for(project, runtime);
  if (!plan) return std::optional<BuiltImage>();
  switch (inspect(plan->reference, limits.query)) {
    case Inspected::kPresent:
      log("[ombrix] image " + plan->reference + " already built\n");
      return std::optional<BuiltImage>(built(*plan));
    case Inspected::kTimedOut:
      return inspect_timeout(plan->reference, limits.query);
    case Inspected::kMissing:
      break;
  }

  const auto lock = build_lock(plan->reference);
  // Trying first without blocking shows whether another thread holds the lock, which decides both
  // the waiting message and the use of its recorded failure below.
  std::unique_lock held(lock->mu, std::try_to_lock);
  bool waited = false;
  if (!held.owns_lock()) {
    log("[ombrix] waiting for an in-progress build of " + plan->reference + "\n");
    held.lock();
    waited = true;
  }
  // Another build may have finished between the first lookup and getting the lock, so the image is
  // looked up again before a second build is started.
  switch (inspect(plan->reference, limits.query)) {
    case Inspected::kPresent:
      log("[ombrix] image " + plan->reference + " built by another run\n");
      return std::optional<BuiltImage>(built(*plan));
    case Inspected::kTimedOut: {
      auto error = inspect_timeout(plan->reference, limits.query);
      lock->failure = error.headline();
      return error;
    }
    case Inspected::kMissing:
      break;
  }
  // Only a caller that waited takes over the failure. If A fails while B waits, B reports A's
  // message and does not repeat the build; a later C that gets the lock at once ignores the old
  // failure and builds again.
  if (waited && lock->failure) {
    return common::Error("The build of " + plan->reference + " started by another run failed: " + *lock->failure);
  }
  common::Status result = common::Error("the image build stopped unexpectedly");
  // An exception becomes an ordinary error, so that the failure is still recorded for the waiting
  // callers.
  try {
    result = build(project, runtime, *plan, log, limits.build);
  } catch (...) {
    result = common::Error("the image build failed: " + common::exception_text(std::current_exception()));
  }
  // Recorded before the unlock, because waiting callers read it as soon as they get the lock; a
  // success clears an earlier failure.
  lock->failure = result.ok() ? std::nullopt : std::optional<std::string>(result.error().headline());
  held.unlock();
  if (!result.ok()) return std::move(result).error();
  // Reached only after a successful build in this call, so reusing an image does not prune
  // anything.
  start_pruning(project, plan->reference);
  return std::optional<BuiltImage>(built(*plan));
}

ImageChoice ensure_built_image(const fs::path& project, const LineFn& log) {
  const config::Runtime runtime = adapters::adapter_for_project(project)->runtime();
  return ensure_built_pinned(project, runtime, runner_version_pin(common::var("OMBRIX_RUNNER_VERSION")), log);
}

// Looks for an image without ever building one. For an unpinned project, a missing plan, a missing
// image and a docker query that ran out of time all give the same empty choice, not an error.
ImageChoice existing_image(const fs::path& project, config::Runtime runtime, std::chrono::seconds limit) {
  if (const auto pin = runner_version_pin(common::var("OMBRIX_RUNNER_VERSION"))) {
    return pinned_lookup(project, runtime, *pin, limit);
  }
  const auto plan = plan_for(project, runtime);
  if (!plan) return std::optional<BuiltImage>();
  if (!image_exists_within(plan->reference, limit)) return std::optional<BuiltImage>();
  return std::optional<BuiltImage>(built(*plan));
}

}  // namespace container
