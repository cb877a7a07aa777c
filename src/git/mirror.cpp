/*
 * Lists the browser downloads that a project's own Playwright asks for and checks whether a mirror
 * host answers for each of them. dry_run chooses a command line, runs it under a time limit and
 * passes the captured output to parse_listing; the artifacts it returns are the input of probe,
 * which joins each path to the host and records the outcome of one request. A failed listing run
 * comes back as an error, while a failed request becomes part of that artifact's status.
 */
#include "git/mirror.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "adapters/python.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "executor/capture.h"
#include "executor/task_spec.h"
#include "http/http_client.h"

OMBRIX_WRITTEN_FIELDS(git::ArtifactStatus,
                      std::make_tuple(field("title", &R::title), field("url", &R::url), field("present", &R::present),
                                      field("http_status", &R::http_status), field("error", &R::error)));
OMBRIX_TS_ANSWER(git::ArtifactStatus, ArtifactStatus);

OMBRIX_WRITTEN_FIELDS(git::MirrorReport,
                      std::make_tuple(field("host", &R::host), field("artifacts", &R::artifacts),
                                      field("missing", &R::missing), field("checked_at", &R::checked_at)));
OMBRIX_TS_ANSWER(git::MirrorReport, MirrorReport);

namespace git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTitleUnknown = "unknown";
constexpr std::string_view kInstallLocation = "Install location:";
constexpr std::string_view kDownloadUrl = "Download url:";

// The program and leading arguments of the project's Playwright command line.
std::optional<std::vector<std::string>> playwright_command(const fs::path& project) {
  // The first cli.js found wins, so a project with both packages runs the one under
  // @playwright/test. The Python environment is looked at when neither file is there.
  for (const auto& cli : {project / "node_modules" / "@playwright" / "test" / "cli.js",
                          project / "node_modules" / "playwright" / "cli.js"}) {
    if (common::is_regular_file(cli)) return std::vector<std::string>{"node", executor::text(cli)};
  }
  if (adapters::venv_has_module(project, "playwright")) {
    auto python = adapters::venv_bin(project, "python");
    if (!python) python = adapters::venv_bin(project, "python3");
    if (python) return std::vector<std::string>{executor::text(*python), "-m", "playwright"};
  }
  return std::nullopt;
}

// The initialisers follow the field order of ArtifactStatus, so a reordering there must be matched
// here. On return exactly one of http_status and error is set.
ArtifactStatus probe_one(std::string_view host, const Artifact& artifact) {
  ArtifactStatus status{artifact.title, join(host, artifact.path), false, std::nullopt, std::nullopt};
  auto answer = http::head(status.url, kProbeLimitSecs);
  if (answer.ok()) {
    // An answer outside 200 to 299 is no error: a 404 leaves present false, http_status 404 and
    // error empty.
    status.present = answer->status >= 200 && answer->status <= 299;
    status.http_status = answer->status;
  } else {
    status.error = answer.error().to_string();
  }
  return status;
}

}  // namespace

std::optional<std::string> configured_host() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  // The pointer it returns belongs to the environment, so the trimmed value is copied before it is
  // returned.
  const char* value = std::getenv(std::string(kHostVariable).c_str());
  if (value == nullptr || !common::is_valid(value)) return std::nullopt;
  const std::string_view host = common::js_trim(value);
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string join(std::string_view host, std::string_view path) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "host//" and "/builds/a.zip" give "host/builds/a.zip"; an empty path still leaves the closing
  // slash.
  std::string out(host);
  out += '/';
  out += path;
  return out;
}

std::vector<Artifact> parse_listing(std::string_view text) {
  std::vector<Artifact> out;
  std::optional<std::string> title;
  std::optional<std::string> location;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // When the newline is the last character, lf + 1 equals the size, which substr accepts and
    // answers with an empty view, ending the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = common::js_trim(line);
    if (t.empty()) continue;
    // Indentation is judged on the untrimmed line: text at column zero is a title. A new title
    // drops a pending location, which would otherwise be attached to the wrong download.
    if (line.front() != ' ' && line.front() != '\t') {
      title = std::string(t);
      location.reset();
      continue;
    }
    if (t.starts_with(kInstallLocation)) {
      location = std::string(common::js_trim(t.substr(kInstallLocation.size())));
    } else if (t.starts_with(kDownloadUrl)) {
      const std::string_view url = common::js_trim(t.substr(kDownloadUrl.size()));
      const auto builds = url.find("builds/");
      if (builds == std::string_view::npos) continue;
      out.push_back(
          Artifact{title ? *title : std::string(kTitleUnknown), std::string(url.substr(builds)), std::move(location)});
      // A moved-from optional still counts as holding a value. Without the reset, a second
      // download under the same title would get a hollow location instead of none.
      location.reset();
    }
  }
  return out;
}

common::Result<std::vector<Artifact>> dry_run(const fs::path& project) {
  if (project.empty()) return common::Error(std::string(kNoPlaywright));
  const fs::path folder = config::node_resolve(project);
  const auto command_line = playwright_command(folder);
  if (!command_line) return common::Error(std::string(kNoPlaywright));

  executor::Command command(command_line->front());
  for (std::size_t i = 1; i < command_line->size(); ++i) command.arg((*command_line)[i]);
  command.arg("install").arg("--dry-run").current_dir(folder);
  const std::string context(kDryRunContext);
  auto finished = executor::run_within(std::move(command), kDryRunLimit, kDryRunPoll);
  if (!finished.ok()) return std::move(finished).error().with_context(context);
  // A result without an exit status is taken as the time limit having run out, so this test must
  // come before status is dereferenced.
  if (!finished->status) {
    return common::Error("timed out after " + std::to_string(kDryRunLimit.count()) + "s").with_context(context);
  }
  if (!finished->status->success()) {
    return common::Error("exited with " + finished->status->to_string()).with_context(context);
  }
  const std::string& out = finished->out ? *finished->out : std::string();
  // Output that is not valid UTF-8 is parsed as empty text, so the call succeeds with no
  // artifacts.
  return parse_listing(common::is_valid(out) ? std::string_view(out) : std::string_view());
}

std::vector<ArtifactStatus> probe(std::string_view host, const std::vector<Artifact>& artifacts) {
  // Sized in full before any thread starts: each thread writes its own element, so no lock is
  // needed and the results keep the order of the artifacts.
  std::vector<ArtifactStatus> out(artifacts.size());
  {
    // The threads hold references to out and artifacts; the inner block makes the jthread
    // destructors join them before out is returned.
    std::vector<std::jthread> threads;
    threads.reserve(artifacts.size());
    for (std::size_t i = 0; i < artifacts.size(); ++i) {
      const auto work = [&out, &artifacts, host, i] {
        // An exception leaving a thread's function would end the whole process, so it is turned
        // into a status here.
        try {
          out[i] = probe_one(host, artifacts[i]);
        } catch (...) {
          out[i] =
              ArtifactStatus{artifacts[i].title, join(host, artifacts[i].path), false, std::nullopt, "probe panicked"};
        }
      };
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        work();  // no thread to be had: probe it here rather than not at all
      }
    }
  }  // every thread joined
  return out;
}

common::Json to_json(const ArtifactStatus& status) { return common::write_fields(status); }

common::Json to_json(const MirrorReport& report) { return common::write_fields(report); }

}  // namespace git
