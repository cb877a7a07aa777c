/*
 * Answers each request for an executor with a new LocalProcess that the caller owns; the paths,
 * log, lookup and time limit passed in have no influence on the choice.
 */
#include "executor/container/choose.h"

#include "executor/local_process.h"

namespace executor {

common::Result<std::unique_ptr<RunExecutor>> for_run(const std::filesystem::path&,
                                                     const std::filesystem::path&,
                                                     const SetupLog&) {
  return std::unique_ptr<RunExecutor>(std::make_unique<LocalProcess>());
}

common::Result<std::unique_ptr<RunExecutor>> for_run_with(const std::filesystem::path&,
                                                          const std::filesystem::path&,
                                                          const SetupLog&, const VarLookup&) {
  return std::unique_ptr<RunExecutor>(std::make_unique<LocalProcess>());
}

common::Result<std::optional<std::unique_ptr<RunExecutor>>> for_listing(
    const std::filesystem::path&, const std::filesystem::path&, std::chrono::seconds) {
  // The optional is filled on this sole path, so a listing gets an executor just as a run does,
  // never an empty answer.
  return std::optional<std::unique_ptr<RunExecutor>>(std::make_unique<LocalProcess>());
}

}  // namespace executor
