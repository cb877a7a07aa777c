// ContainerExecutor: the run executor that runs every step of one run inside one
// long-lived docker container. The container is created at the first step (entrypoint
// `sleep infinity`, labelled with the instance and the project), each step is one
// docker exec in it, and it is removed with docker rm -f by dispose or the destructor.
// The project folder is mounted at /work/project (unless a per-version project image
// already holds it) and the run's work folder at /work/out (unless steps copy their
// report folders back out); every host path of a step is rewritten to its container form.
//
// Container settings come from OMBRIX_EXECUTOR and the OMBRIX_RUNNER_* variables, read
// through a lookup. Every docker command is the docker client on PATH, which talks to
// whatever engine DOCKER_HOST names; nothing assumes the engine runs on this host.
//
// Steps of one executor may run on several threads at once: the first ones serialise on
// `created_` until the container exists, later ones share it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "container/project_image.h"
#include "executor/run_executor.h"

namespace container {

using executor::LineFn;
using executor::Outcome;
using executor::RunExecutor;

inline constexpr std::string_view kNoImageToBuild =
    "[ombrix] no project image to build (no version or no Playwright dependency)\n";
inline constexpr std::string_view kBuildFellBack =
    "[ombrix] project image build failed, falling back to the base image: ";
inline constexpr std::string_view kNoBaseImage =
    "[ombrix] container mode is on, but the project has no Playwright version to choose a base image by; the "
    "steps run as local processes\n";

// The image-build callback: a project image, nothing to build, or an error.
using BuildFn = std::function<container::ImageChoice()>;

class ContainerExecutor final : public RunExecutor {
 public:
  // No executor when container mode is off, or on without any image to start from (that
  // case is logged). An image build that fails falls back to the base image (logged),
  // except for a refused pin or a docker engine that stopped answering.
  static common::Result<std::optional<std::unique_ptr<ContainerExecutor>>> from_vars_building(
      const std::filesystem::path& project_dir, const std::filesystem::path& work_dir, const container::Lookup& vars,
      const LineFn& log, const BuildFn& build);
  // from_vars_building over the process environment, building with
  // container::ensure_built_pinned and the pin of OMBRIX_RUNNER_VERSION.
  static common::Result<std::optional<std::unique_ptr<ContainerExecutor>>> from_env(
      const std::filesystem::path& project_dir, const std::filesystem::path& work_dir, const LineFn& log);
  // The executor with `limit` on its create, start, cp and rm commands; none (the
  // executor disposed of) when steps copy back and the image does not hold the project.
  static std::optional<std::unique_ptr<ContainerExecutor>> for_listing(std::unique_ptr<ContainerExecutor> executor,
                                                                       std::chrono::seconds limit);

  ~ContainerExecutor() override;
  ContainerExecutor(const ContainerExecutor&) = delete;
  ContainerExecutor& operator=(const ContainerExecutor&) = delete;

  std::optional<std::string> code_version() const override { return code_version_; }
  std::optional<std::vector<std::string>> baked_pre_script() const override { return baked_pre_script_; }
  common::Result<Outcome> run_step(const executor::TaskSpec& spec, const std::filesystem::path& report_dir,
                                   const LineFn& log) const override;
  void dispose() const override;

  // "ombrix-qx-<project folder name>-<digest of the work folder>".
  std::string container_name() const;
  // rm -f <container name>
  std::vector<std::string> remove_args() const;
  std::string translate(std::string_view text) const;
  const std::string& image() const { return image_; }

 private:
  ContainerExecutor() = default;
  std::vector<std::string> create_args() const;
  // Creates and starts the container unless it exists; called with created_mu_ held.
  common::Status ensure_container(const LineFn& log) const;

  std::string image_;
  std::filesystem::path project_dir_;
  std::filesystem::path work_dir_;
  std::string shm_size_ = "2g";
  std::vector<std::string> mounts_;
  std::optional<std::string> user_;
  std::optional<std::string> code_version_;
  std::optional<std::vector<std::string>> baked_pre_script_;
  std::optional<std::chrono::seconds> time_limit_;  // set only by for_listing
  mutable std::mutex created_mu_;
  mutable bool created_ = false;  // the container exists and is this executor's to remove; guarded by created_mu_
  bool project_read_only_ = false;
  bool copy_back_ = false;  // the work folder is not mounted; report folders are copied out
  bool built_ = false;      // the image is a project image holding the project
};

}  // namespace container
