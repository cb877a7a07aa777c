// Plain answer bodies that many routes share and that are not refusals: the
// {success, message} answer and the progress of an installer. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "net/http_types.h"

namespace net {

// {success, message}: the plain answer of many routes.
struct SimpleResponse {
  bool success = false;
  std::string message;

  common::Json to_json() const;
  Response to_response(std::uint16_t status = 200) const;
};

// Progress of the browser or dependency installer of one dashboard.
struct InstallState {
  std::string status = "idle";
  std::string log;
  std::optional<std::string> message;
  std::optional<std::string> kind;  // which installer runs

  common::Json to_json() const;
};

}  // namespace net
