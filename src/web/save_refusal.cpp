// Kept apart from refusal.cpp so that the refusals themselves need nothing of the
// settings modules.
#include "web/refusal.h"

#include "config/runner_config_file.h"

namespace web {

Refusal Refusal::from_save_error(const auth::ConfigSaveError& error) {
  const bool set_aside = error.kind == auth::ConfigSaveError::Kind::kUnreadable;
  return failure(set_aside ? 503 : 500, error.to_string());
}

Response save_refusal(const auth::ConfigSaveError& error) {
  return Refusal::from_save_error(error).to_response();
}

}  // namespace web
