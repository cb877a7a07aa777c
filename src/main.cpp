// ombrix: the self-hosted test-run service. Start-up grows here as the subsystems land;
// for now `--serve` serves the web UI (shell, assets, icon) over HTTP or HTTPS through a
// small route table that the dashboard router will replace.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/console.h"
#include "config/state_root.h"
#include "executor/shutdown.h"
#include "env.h"
#include "web/http_server.h"
#include "web/runtime.h"
#include "web/static_assets.h"
#include "web/tls.h"
#include "web/tls_listener.h"

namespace {

constexpr std::string_view kAssetRoute = "/static/assets/";

web::Async<web::Response> route(web::Request req) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  web::Response res;
  bool routed = false;
  if (get) {
    if (req.path == "/") {
      res = web::dashboard();
      routed = true;
    } else if (req.path.size() > kAssetRoute.size() && req.path.starts_with(kAssetRoute) &&
               req.path.find('/', kAssetRoute.size()) == std::string::npos) {
      res = static_assets::serve_bundled_asset(req.target, req.headers);
      routed = true;
    } else if (req.path == "/favicon.svg") {
      res = static_assets::serve_favicon(req.headers);
      routed = true;
    } else if (req.path == "/favicon.ico") {
      res = static_assets::favicon_probe();
      routed = true;
    }
  }
  if (!routed || res.next_route) res = static_assets::express_text(404, "Not Found");
  co_return res;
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
  if (auto st = tls::init(root, tls_cert, tls_key); !st.ok()) {
    console::err_line("Error: " + st.error().to_string());
    return 1;
  }
  auto listener = tls::bind(runtime, "0.0.0.0:" + std::to_string(port));
  if (!listener.ok()) {
    console::err_line("Error: cannot listen on port " + std::to_string(port) + ": " +
                      listener.error().to_string());
    return 1;
  }
  const std::string scheme = listener->is_tls() ? "https" : "http";
  console::out_line("  Dashboard: " + scheme + "://localhost:" + std::to_string(listener->port()));
  runtime.spawn(web::serve(std::move(*listener), route, *serve_options), "server");
  runtime.wait();  // the stop signals end the process
  return 0;
}
