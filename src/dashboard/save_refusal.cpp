// Kept apart from refusal.cpp so that the refusals themselves need nothing of the
// settings modules.
#include "net/refusal.h"

#include "config/runner_config_file.h"

namespace net {

Refusal Refusal::from_save_error(const config::ConfigSaveError& error) {
  const bool set_aside = error.kind == config::ConfigSaveError::Kind::kUnreadable;
  return failure(set_aside ? 503 : 500, error.to_string());
}

Response save_refusal(const config::ConfigSaveError& error) { return Refusal::from_save_error(error).to_response(); }

}  // namespace net
