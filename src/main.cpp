// ombrix: the self-hosted test-run service. Start-up grows here as the subsystems land;
// for now `--serve` serves the dashboard of the project in the working directory over
// HTTP or HTTPS.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/console.h"
#include "config/user_store.h"
#include "config/state_root.h"
#include "common/env.h"
#include "executor/shutdown.h"
#include "routes/dashboard_table.h"
#include "secrets/keystore.h"
#include "web/dashboard_server.h"
#include "web/http_server.h"
#include "web/runtime.h"
#include "web/tls.h"

namespace {

// Serves one dashboard; on a start-up or serving failure prints it and stops the runtime
// with exit status 1.
web::Async<void> serve_dashboard(web::Runtime& runtime, std::filesystem::path root,
                                 std::uint16_t port, web::ServeOptions options,
                                 std::atomic<int>& exit_status) {
  const std::filesystem::path project_dir = root;
  const std::filesystem::path report_dir = project_dir / "run-history";
  auto st = co_await web::start_server(project_dir, report_dir, root, std::nullopt, port,
                                       routes::dashboard_routes(), routes::dashboard_tasks(), options);
  if (!st.ok()) {
    console::err_line("Error: " + st.error().to_string());
    exit_status = 1;
  }
  runtime.stop();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ombrix: a self-hosted test-run service"};
  bool serve = false;
  std::uint16_t port = 3000;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  app.add_flag("--serve", serve, "Serve the web dashboard");
  app.add_option("--port", port, "Port to listen on (0: any free port)");
  app.add_option("--tls-cert", tls_cert,
                 "Path to TLS certificate (PEM) to serve over HTTPS [env: OMBRIX_TLS_CERT]");
  app.add_option("--tls-key", tls_key,
                 "Path to TLS private key (PEM); required with --tls-cert [env: OMBRIX_TLS_KEY]");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!serve) {
    console::out_line(app.help());
    return 0;
  }

  auto serve_options = web::with_limit_overrides(web::ServeOptions{}, env::var);
  if (!serve_options.ok()) {
    console::err_line("Error: " + serve_options.error().to_string());
    return 1;
  }

  std::error_code ec;
  const std::filesystem::path root = std::filesystem::current_path(ec);
  if (ec) {
    console::err_line("Error: cannot read the working directory: " + ec.message());
    return 1;
  }
  auth::STATE_ROOT.set(root);

  // Before anything could start a child process: the runtime's signal pipe is made here.
  web::Runtime runtime;
  executor::kill_timed_tasks_on_shutdown(runtime);
  secrets::init(root);
  if (auto st = tls::init(root, tls_cert, tls_key); !st.ok()) {
    console::err_line("Error: " + st.error().to_string());
    return 1;
  }
  auth::migrate_admins_to_super_admin(root);
  std::atomic<int> exit_status{0};
  runtime.spawn(serve_dashboard(runtime, root, port, *serve_options, exit_status), "dashboard");
  runtime.wait();  // the stop signals end the process
  return exit_status.load();
}
