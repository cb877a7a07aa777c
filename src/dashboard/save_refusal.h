// The answers of a failed save of a settings document (settings.json or velmora.json),
// shared by every route that writes one: 503 when the file had been set aside, 500 when
// writing it failed. Plain values; any thread.
#pragma once

#include "config/runner_config_file.h"
#include "net/http_types.h"
#include "net/refusal.h"

namespace dashboard {

// The refusal of the failed save, its text naming the document's file.
net::Refusal save_error_refusal(const config::ConfigSaveError& error);

// The same as an answer, for handlers that build their answer themselves.
net::Response save_refusal(const config::ConfigSaveError& error);

}  // namespace dashboard
