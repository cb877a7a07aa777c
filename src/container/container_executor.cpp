/*
 * Runs a run's steps through the docker client: the settings pick the image and mounts, the first
 * step creates and starts the container, and each step becomes a docker exec with translated paths
 * and its variables in a temporary env file. The container's name is computed from the project and
 * work folders, so every command reaches the same container without a stored id. The flag
 * created_, changed under created_mu_, records whether there is a container to remove. Reports
 * come back through the work folder's mount or, in copy mode, through docker cp.
 */
#include "container/container_executor.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/adapters.h"
#include "common/env.h"
#include "common/fnv.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "config/instance_id.h"
#include "container/container_paths.h"
#include "container/env_file.h"
#include "container/image_name.h"
#include "container/orphan_sweep.h"
#include "executor/local_process.h"

namespace container {

using executor::LineFn;
using executor::LocalProcess;
using executor::Outcome;
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) { return common::decode_lossy(p.string()); }

bool is_on(const std::optional<std::string>& v) { return v == "1" || v == "true"; }

std::vector<std::string> split_mounts(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The text "a:/a, ,b:/b," gives a:/a and b:/b: blank pieces are dropped, and the trailing comma
  // leaves start equal to the text size, where substr still returns an empty piece.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece =
        common::js_trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The first key whose value holds a line break: an env file line cannot carry one, and its
// later lines would otherwise reach the container as further variables.
std::optional<std::string> key_with_line_break(const std::unordered_map<std::string, std::string>& env) {
  std::optional<std::string> first;
  for (const auto& [key, value] : env) {
    // An unordered_map has no fixed order, so the smallest key is kept to name the same variable
    // each time.
    if (value.find_first_of("\r\n") != std::string::npos && (!first || key < *first)) first = key;
  }
  return first;
}

}  // namespace

common::Result<std::optional<std::unique_ptr<ContainerExecutor>>> ContainerExecutor::from_vars_building(
    const fs::path& project_dir, const fs::path& work_dir, const container::Lookup& vars, const LineFn& log,
    const BuildFn& build) {
  using Answer = std::optional<std::unique_ptr<ContainerExecutor>>;
  // An explicit image wins over the other choices: it turns container mode on even without
  // OMBRIX_EXECUTOR, and no build or base image is considered.
  const auto image = container::setting(vars, "OMBRIX_RUNNER_IMAGE");
  const bool container = container::setting(vars, "OMBRIX_EXECUTOR") == "container";
  if (!image && !container) return Answer();

  std::unique_ptr<ContainerExecutor> ex(new ContainerExecutor());
  ex->project_dir_ = project_dir;
  ex->work_dir_ = work_dir;
  if (image) {
    ex->image_ = *image;
  } else {
    const config::Runtime runtime = adapters::adapter_for_project(project_dir)->runtime();
    if (is_on(container::setting(vars, "OMBRIX_RUNNER_BUILD"))) {
      auto built = build();
      if (!built.ok()) {
        const auto& error = built.error();
        if (container::is_pin_refused(error) || container::is_docker_timeout(error)) return std::move(built).error();
        log(std::string(kBuildFellBack) + error.headline() + "\n");
      } else if (!built->has_value()) {
        log(kNoImageToBuild);
      } else {
        container::BuiltImage& chosen = **built;
        ex->image_ = std::move(chosen.tag);
        ex->code_version_ = std::move(chosen.version);
        ex->baked_pre_script_ = std::move(chosen.baked_pre_script);
        ex->built_ = true;
      }
    }
    // Reached with built_ still false when building is off, had nothing to build or failed; the
    // base image does not hold the project, so create_args mounts it.
    if (!ex->built_) {
      auto base = container::base_image(runtime, project_dir);
      if (!base) {
        log(kNoBaseImage);
        return Answer();
      }
      ex->image_ = std::move(*base);
    }
  }
  ex->project_read_only_ = is_on(container::setting(vars, "OMBRIX_RUNNER_PROJECT_RO"));
  if (auto shm = container::setting(vars, "OMBRIX_RUNNER_SHM")) ex->shm_size_ = std::move(*shm);
  ex->user_ = container::setting(vars, "OMBRIX_RUNNER_USER");
  if (auto mounts = container::setting(vars, "OMBRIX_RUNNER_MOUNTS")) ex->mounts_ = split_mounts(*mounts);
  ex->copy_back_ = container::setting(vars, "OMBRIX_RUNNER_TRANSFER") == "copy";
  return Answer(std::move(ex));
}

common::Result<std::optional<std::unique_ptr<ContainerExecutor>>> ContainerExecutor::from_env(
    const fs::path& project_dir, const fs::path& work_dir, const LineFn& log) {
  const container::Lookup vars = [](std::string_view name) { return common::var(name); };
  const BuildFn build = [&project_dir, &log] { return container::ensure_built_image(project_dir, log); };
  return from_vars_building(project_dir, work_dir, vars, log, build);
}

std::optional<std::unique_ptr<ContainerExecutor>> ContainerExecutor::for_listing(
    std::unique_ptr<ContainerExecutor> executor, std::chrono::seconds limit) {
  if (executor->built_ || !executor->copy_back_) {
    executor->time_limit_ = limit;
    return executor;
  }
  executor->dispose();
  return std::nullopt;
}

ContainerExecutor::~ContainerExecutor() { dispose(); }

// Two executors of one project with different work folders get different names through the digest;
// a project path with no last component uses the word project.
std::string ContainerExecutor::container_name() const {
  const std::string folder = common::last_component(text_of(project_dir_)).value_or("project");
  return std::string(container::kRepoPrefix) + container::sanitise(folder) + "-" +
         container::sanitise(container::short_digest(text_of(work_dir_)));
}

std::vector<std::string> ContainerExecutor::remove_args() const { return {"rm", "-f", container_name()}; }

std::string ContainerExecutor::translate(std::string_view text) const {
  return container::translate(project_dir_, work_dir_, text);
}

// Docker takes what follows the image as arguments of the entrypoint, so the options come first
// and the tail runs sleep infinity, which keeps the container alive between steps.
std::vector<std::string> ContainerExecutor::create_args() const {
  std::vector<std::string> args{"create", "--name", container_name()};
  args.insert(args.end(), {"--label", fmt::format("{}={}", kInstanceLabel, config::instance_label())});
  args.insert(args.end(), {"--label", fmt::format("{}={}", kProjectLabel, text_of(project_dir_))});
  if (user_) args.insert(args.end(), {"--user", *user_});
  args.push_back("--shm-size=" + shm_size_);
  // A mount here would hide the project copy that a built image carries. Otherwise a read-only
  // /home/p gives /home/p:/work/project:ro.
  if (!built_) {
    args.insert(args.end(),
                {"-v", fmt::format("{}:{}{}", text_of(project_dir_), kProjectMount, project_read_only_ ? ":ro" : "")});
  }
  if (!copy_back_) args.insert(args.end(), {"-v", fmt::format("{}:{}", text_of(work_dir_), kOutMount)});
  for (const auto& mount : mounts_) args.insert(args.end(), {"-v", mount});
  args.insert(args.end(), {"--entrypoint", "sleep", image_, "infinity"});
  return args;
}

common::Status ContainerExecutor::ensure_container(const LineFn& log) const {
  if (created_) return common::ok_status();
  wait_for_orphan_sweep(project_dir_);
  auto create = container::docker(create_args(), project_dir_, time_limit_);
  if (!create.outcome.ok()) return std::move(create.outcome).error();
  if (!create.outcome->success) {
    // A create cut off by the time limit can still leave a container in the engine. As created_ is
    // still false, dispose would not remove it, so it is removed by name here.
    if (time_limit_) (void)container::docker(remove_args(), project_dir_, time_limit_);
    log(create.output);
    return common::Error("docker create failed for image " + image_);
  }
  // Set between create and start, so that dispose removes the container even when the start
  // command itself could not be run.
  created_ = true;
  auto start = container::docker({"start", container_name()}, project_dir_, time_limit_);
  if (!start.outcome.ok()) return std::move(start.outcome).error();
  if (!start.outcome->success) {
    (void)container::docker(remove_args(), project_dir_, time_limit_);
    created_ = false;
    log(start.output);
    return common::Error("docker start failed for container " + container_name());
  }
  return common::ok_status();
}

common::Result<Outcome> ContainerExecutor::run_step(const executor::TaskSpec& spec, const fs::path& report_dir,
                                                    const LineFn& log) const {
  // Checked before any docker command, so a refused step creates no container.
  if (const auto key = key_with_line_break(spec.env)) {
    return common::Error("The value of " + *key +
                         " holds a line break, which a container env file cannot carry; the step was not run");
  }
  {
    // Held only for the set-up, so steps can run their docker exec at the same time once the
    // container exists.
    std::lock_guard hold(created_mu_);
    if (auto ready = ensure_container(log); !ready.ok()) return std::move(ready).error();
  }

  std::vector<const std::pair<const std::string, std::string>*> vars;
  for (const auto& entry : spec.env) vars.push_back(&entry);
  std::sort(vars.begin(), vars.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string content;
  for (const auto* entry : vars) content += entry->first + "=" + translate(entry->second) + "\n";
  auto written = write_env_file(content);
  if (!written.ok()) return std::move(written).error();
  const TempFile env_file(std::move(written).value());

  const std::string name = container_name();
  executor::TaskSpec exec("docker", project_dir_);
  // The env file path stays a host path because the docker client reads it; the working folder,
  // program and arguments are translated because they are used inside the container.
  exec.add_args({"exec", "-w"}).arg(translate(text_of(spec.cwd))).arg("--env-file").arg(env_file.path());
  exec.arg(name).arg(translate(spec.program));
  for (const auto& arg : spec.args) exec.arg(translate(arg));
  exec.timeout = spec.timeout;
  auto outcome = LocalProcess().run(exec, log);
  if (!outcome.ok()) return outcome;

  if (copy_back_) {
    // The trailing /. makes docker cp copy the folder's contents, not the folder itself: with work
    // folder /w and report folder /w/r, name:/work/out/r/. goes into /w/r.
    const std::string from = fmt::format("{}:{}/.", name, translate(text_of(report_dir)));
    // This also runs after a step that exited with failure; a failed copy is at most logged and
    // leaves the step's outcome as it was.
    const auto copied = container::docker({"cp", from, text_of(report_dir)}, project_dir_, time_limit_);
    if (copied.outcome.ok() && !copied.outcome->success) {
      const auto said = common::js_trim(copied.output);
      if (!said.empty()) log("[ombrix] no artifacts copied back: " + std::string(said) + "\n");
    }
  }
  return outcome;
}

// The flag is read and cleared under the lock, so of several calls, the destructor's included,
// only one runs docker rm for a container. The command itself runs after the lock is released.
void ContainerExecutor::dispose() const {
  bool was = false;
  {
    std::lock_guard hold(created_mu_);
    was = created_;
    created_ = false;
  }
  if (was) (void)container::docker(remove_args(), project_dir_, time_limit_);
}

}  // namespace container
