// POST /api/webhook/workflows/{id}/run: an outside system starts or queues one workflow
// with that workflow's own token as a Bearer token. No session is read; the token is the
// only credential. A started or queued run answers {"error": null, "run_id": null,
// "status"}, the webhook's refusals {"error", "status": "error"}, keys in sorted order;
// the body readers' refusals are {"error"} alone.
//
// Every request passes the webhook's client gate first (a per-client rate limit that the
// login limiter implements; until one is registered every client passes). Token checks
// run on the blocking pool, at most kMaxTokenChecks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard/router.h"
#include "net/async.h"
#include "net/json_extract.h"

namespace runs {

inline constexpr std::string_view kWebhookIdPrefix = "webhook_";
inline constexpr std::string_view kMissingToken = "Missing bearer token.";
inline constexpr std::string_view kWorkflowDisabled = "Workflow is disabled.";
inline constexpr std::string_view kInvalidToken = "Invalid webhook token.";
inline constexpr std::string_view kWebhookAlreadyQueued = "This workflow is already in the queue.";
inline constexpr std::string_view kBusy = "Too many webhook requests at once; try again shortly.";
inline constexpr std::size_t kMaxTokenChecks = 4;
inline constexpr std::chrono::seconds kTokenCheckWait{10};

// The per-client limit of webhook calls. `admit_client` answers none to let the request in, or
// the refusal (status 429 and its message) to answer instead. Called on I/O threads;
// implementations are thread-safe and must not block.
class ClientGate {
 public:
  struct Refused {
    std::uint16_t status = 429;
    std::string message;
  };
  virtual ~ClientGate() = default;
  virtual std::optional<Refused> admit_client(std::string_view client_addr) = 0;
};
// Replaces the gate every dashboard's webhook consults (by default the per-client window;
// none: every client passes).
void set_client_gate(std::shared_ptr<ClientGate> gate);

// The token of an "authorization" value: printable ASCII, space and tab only, "Bearer "
// exactly, the rest trimmed and not empty.
std::optional<std::string> bearer_token(std::string_view header);

// The body of the route: {"env": optional text read leniently}.
struct WebhookRunRequest {
  std::optional<std::string> env;
};

dashboard::CallFn<net::ObjectJson<WebhookRunRequest>> api_webhook_run;

}  // namespace runs

template <>
struct common::Decoder<runs::WebhookRunRequest> {
  static common::Result<runs::WebhookRunRequest> decode(const common::Json& v, const Context& cx,
                                                        const std::string& path);
};
