/*
 * Turns a save error into a refusal: only kUnreadable gives 503, any other kind falls to 500, and
 * the response form reuses that choice.
 */
#include "dashboard/save_refusal.h"

namespace dashboard {

net::Refusal save_error_refusal(const config::ConfigSaveError& error) {
  const bool set_aside = error.kind == config::ConfigSaveError::Kind::kUnreadable;
  return net::Refusal::failure(set_aside ? 503 : 500, error.to_string());
}

net::Response save_refusal(const config::ConfigSaveError& error) { return save_error_refusal(error).to_response(); }

}  // namespace dashboard
