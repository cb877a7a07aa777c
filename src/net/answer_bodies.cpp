#include "net/answer_bodies.h"

#include "common/json_write.h"

namespace net {

common::Json SimpleResponse::to_json() const {
  common::Json body = common::Json::object();
  body["success"] = success;
  body["message"] = message;
  return body;
}

Response SimpleResponse::to_response(std::uint16_t status) const {
  return Response::json(status, common::compact(to_json()));
}

common::Json InstallState::to_json() const {
  common::Json body = common::Json::object();
  body["status"] = status;
  body["log"] = log;
  if (message) body["message"] = *message;
  if (kind) body["kind"] = *kind;
  return body;
}

}  // namespace net
