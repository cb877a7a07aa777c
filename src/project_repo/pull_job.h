// The git pull of a dashboard: POST /api/admin/git/pull checks that a pull may start, marks
// the progress record (AppState::git) running, optionally remembers the caller's HTTPS
// credential, and starts the job on the blocking pool; GET /api/admin/git/status shows
// the progress record. The job runs git::pull, then the after-pull steps (the runner image
// rebuild when pulls build images, the pre-script when it is set to run on pull), stores
// the outcome as the project's last pull and ends the progress record.
//
// The route's start check (no pull running, no run active) and the change to "running"
// are one critical section of the progress record's mutex; the job is then the only writer
// of the final status. Each log append takes the same mutex briefly.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "config/git_config.h"
#include "config/settings_words.h"
#include "container/choose.h"
#include "container/project_image.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "git/git_runner.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"

namespace project_repo {

inline constexpr std::string_view kImageBuildFailed = "Pulled, but the image build failed: ";

struct GitPullBody {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool remember = false;
};

// Builds (or finds) the project's runner image after a pull: the image, none when no
// image was needed, or the failure. Its output goes to the log sink.
using ImageBuilder =
    std::function<container::ImageChoice(const std::filesystem::path& project, config::Runtime runtime,
                                         const std::optional<std::string>& pin, const ::git::LogSink& log)>;
// The process-wide builder: by default the project image build of the container
// executor (container::ensure_built_pinned); tests replace it.
ImageBuilder& image_builder();

// OMBRIX_RUNNER_BUILD "1"/"true", OMBRIX_EXECUTOR "container", no OMBRIX_RUNNER_IMAGE and
// no OMBRIX_RUNNER_VERSION pin.
bool pull_builds(const container::VarLookup& vars);

// The after-pull steps; answers the outcome note (an image built or a failed build). When
// the image was built (or its build failed) here, the pre-script's executor takes that
// outcome as it is: the image just built is the one it runs in, and a failed build is not
// tried a second time.
std::optional<std::string> after_pull(const std::filesystem::path& project, const container::VarLookup& vars,
                                      const ::git::LogSink& log, dashboard::AppState& state);

// The job itself (blocking): pull, after-pull steps, last pull record, final status.
void run_pull_job(std::shared_ptr<dashboard::AppState> state, std::string remote, std::string branch,
                  std::string env_pattern, config::GitAuth auth, std::optional<::git::HttpsCreds> creds);

dashboard::CallFn<net::JsonObject<GitPullBody>> api_git_pull;
dashboard::CallFn<> api_git_status;

}  // namespace project_repo

template <>
struct common::Decoder<project_repo::GitPullBody> {
  static common::Result<project_repo::GitPullBody> decode(const common::Json& v, const common::Context& cx,
                                                          const std::string& path);
};
