#include "startup/setup_wizard.h"

#include <memory>

#include "common/console.h"
#include "common/env.h"
#include "common/random.h"
#include "startup/rules.h"
#include "web/runtime.h"
#include "web/tls_listener.h"

namespace setup {

web::Async<common::Status> run_setup_server(web::Runtime& runtime, std::filesystem::path state_root,
                                            std::uint16_t port, RoutesFactory routes) {
  auto stop = std::make_shared<web::GracefulStop>();
  const std::string token = random_source::hex(16);
  auto handler = routes(state_root, token, [stop] { stop->request(); });
  if (!handler.ok()) co_return std::move(handler).error();

  std::string host(kDefaultHost);
  if (auto asked = env::var(kHostEnv); asked && !asked->empty()) host = *asked;
  auto listener = tls::bind(runtime, host + ":" + std::to_string(port));
  if (!listener.ok()) co_return std::move(listener).error();

  const std::string scheme = startup::display_scheme();
  console::out_line("\n" + startup::rule48());
  console::out_line("  OMBRIX - FIRST-TIME SETUP");
  console::out_line(startup::rule48());
  // The address it listens on, not "localhost": an operator on another machine (with
  // OMBRIX_SETUP_HOST set) needs the real one, and a local one shows that it is local only.
  const bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string shown = bare_v6 ? "[" + host + "]" : host;
  console::out_line("  Open " + scheme + "://" + shown + ":" + std::to_string(listener->port()) +
                    "/setup in your browser.\n");
  console::out_line("  Setup token: " + token + "\n");

  web::ServeOptions options;
  options.with_peer_address = false;
  co_await web::serve(std::move(*listener), std::move(*handler), options, stop);
  // Serving ends without a stop only when the listener failed for good; start-up must not
  // go on as if setup had finished.
  if (!stop->requested()) co_return common::Error(std::string(kServeEnded));
  co_return common::Status{};
}

}  // namespace setup
