/*
 * Chooses where a run or a test listing takes place: in a container or as a local process.
 * ContainerExecutor makes the decision from environment variables and answers with an executor,
 * nothing or an error. For runs, owned turns "nothing" into a LocalProcess and passes errors on,
 * so a failed container set-up does not quietly become a local run. Listings have a further
 * answer, an empty one.
 */
#include "container/choose.h"

#include "adapters/adapters.h"
#include "common/env.h"
#include "executor/local_process.h"

namespace container {

using executor::LineFn;
using executor::LocalProcess;
using executor::RunExecutor;
namespace {

namespace fs = std::filesystem;
using container::ContainerExecutor;
using Chosen = common::Result<std::optional<std::unique_ptr<ContainerExecutor>>>;

// The set-up lines of the image code end in a newline; a SetupLog takes them without.
LineFn setup_lines(const SetupLog& log) {
  // Holds a reference to the log, so the result must not outlive it; the callers here use it only
  // within their own call. One newline is removed, so "a\n\n" is logged as "a\n", and an empty log
  // drops the lines.
  return [&log](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (log) log(std::string(line));
  };
}

common::Result<std::unique_ptr<RunExecutor>> owned(Chosen chosen) {
  if (!chosen.ok()) return std::move(chosen).error();
  if (!chosen->has_value()) return std::unique_ptr<RunExecutor>(std::make_unique<LocalProcess>());
  // The first star opens the Result and the second the optional; the pointer then moves to its
  // base type.
  return std::unique_ptr<RunExecutor>(std::move(**chosen));
}

container::Lookup process_env() {
  return [](std::string_view name) { return common::var(name); };
}

}  // namespace

common::Result<std::unique_ptr<RunExecutor>> for_run(const fs::path& project_dir, const fs::path& out_dir,
                                                     const SetupLog& log) {
  const LineFn lines = setup_lines(log);
  return owned(ContainerExecutor::from_env(project_dir, out_dir, lines));
}

common::Result<std::unique_ptr<RunExecutor>> for_run_with(const fs::path& project_dir, const fs::path& out_dir,
                                                          const SetupLog& log, const VarLookup& vars) {
  const LineFn lines = setup_lines(log);
  // Passed on as a function, so choosing a local run need not start a build. It refers to locals
  // of this call and must not be kept after it.
  const container::BuildFn build = [&] { return container::ensure_built_image(project_dir, lines); };
  return for_run_with(project_dir, out_dir, log, vars, build);
}

// Taking the build step as a parameter lets a caller supply its own image without changing how the
// choice is made.
common::Result<std::unique_ptr<RunExecutor>> for_run_with(const fs::path& project_dir, const fs::path& out_dir,
                                                          const SetupLog& log, const VarLookup& vars,
                                                          const container::BuildFn& build) {
  const LineFn lines = setup_lines(log);
  const container::Lookup lookup = [&vars](std::string_view name) { return vars(std::string(name)); };
  return owned(ContainerExecutor::from_vars_building(project_dir, out_dir, lookup, lines, build));
}

// A LocalProcess means that no container was chosen. An empty answer means that one was chosen but
// could not be prepared for listing, so the caller must not treat it as leave to list locally.
common::Result<std::optional<std::unique_ptr<RunExecutor>>> for_listing(const fs::path& project_dir,
                                                                        const fs::path& work_dir,
                                                                        std::chrono::seconds limit) {
  using Answer = std::optional<std::unique_ptr<RunExecutor>>;
  const config::Runtime runtime = adapters::adapter_for_project(project_dir)->runtime();
  const LineFn discard = [](std::string_view) {};
  // Asks for an existing image under the time limit, where a run would use ensure_built_image;
  // set-up lines are discarded because a listing has no log to show them in.
  const container::BuildFn existing = [&] { return container::existing_image(project_dir, runtime, limit); };
  auto chosen = ContainerExecutor::from_vars_building(project_dir, work_dir, process_env(), discard, existing);
  if (!chosen.ok()) return std::move(chosen).error();
  if (!chosen->has_value()) return Answer(std::make_unique<LocalProcess>());
  auto prepared = ContainerExecutor::for_listing(std::move(**chosen), limit);
  if (!prepared) return Answer();
  return Answer(std::unique_ptr<RunExecutor>(std::move(*prepared)));
}

}  // namespace container
