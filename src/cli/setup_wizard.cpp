#include "cli/setup_wizard.h"

#include <memory>

#include "cli/rules.h"
#include "common/console.h"
#include "common/env.h"
#include "common/random.h"
#include "net/runtime.h"
#include "net/tls_listener.h"

namespace cli {

net::Async<common::Status> run_setup_server(net::Runtime& runtime, std::filesystem::path state_root, std::uint16_t port,
                                            RoutesFactory routes) {
  auto stop = std::make_shared<net::GracefulStop>();
  const std::string token = common::random_source::hex(16);
  auto handler = routes(state_root, token, [stop] { stop->request(); });
  if (!handler.ok()) co_return std::move(handler).error();

  std::string host(kDefaultHost);
  if (auto asked = common::var(kHostEnv); asked && !asked->empty()) host = *asked;
  auto listener = net::bind(runtime, host + ":" + std::to_string(port));
  if (!listener.ok()) co_return std::move(listener).error();

  const std::string scheme = cli::display_scheme();
  common::out_line("\n" + cli::rule48());
  common::out_line("  OMBRIX - FIRST-TIME SETUP");
  common::out_line(cli::rule48());
  // The address it listens on, not "localhost": an operator on another machine (with
  // OMBRIX_SETUP_HOST set) needs the real one, and a local one shows that it is local only.
  const bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string shown = bare_v6 ? "[" + host + "]" : host;
  common::out_line("  Open " + scheme + "://" + shown + ":" + std::to_string(listener->port()) +
                   "/setup in your browser.\n");
  common::out_line("  Setup token: " + token + "\n");

  net::ServeOptions options;
  options.with_peer_address = false;
  co_await net::serve(std::move(*listener), std::move(*handler), options, stop);
  // Serving ends without a stop only when the listener failed for good; start-up must not
  // go on as if setup had finished.
  if (!stop->requested()) co_return common::Error(std::string(kServeEnded));
  co_return common::Status{};
}

}  // namespace cli
