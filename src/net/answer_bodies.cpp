/*
 * Turns the shared answer structs into JSON through their field tables, so a new member reaches
 * clients only once it is listed in its table.
 */
#include "net/answer_bodies.h"

#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"

OMBRIX_WRITTEN_FIELDS(net::SimpleResponse,
                      std::make_tuple(field("success", &R::success), field("message", &R::message)));
OMBRIX_TS_ANSWER(net::SimpleResponse, MessageResult);

// Status and log are written even when empty, while message and kind disappear from the JSON when
// unset.
OMBRIX_WRITTEN_FIELDS(net::InstallState,
                      std::make_tuple(field("status", &R::status), field("log", &R::log),
                                      field("message", &R::message, kOmitEmpty), field("kind", &R::kind, kOmitEmpty)));
OMBRIX_TS_ANSWER(net::InstallState, TaskStatus);

namespace net {

common::Json SimpleResponse::to_json() const { return common::write_fields(*this); }

Response SimpleResponse::to_response(std::uint16_t status) const {
  return Response::json(status, common::compact(to_json()));
}

common::Json InstallState::to_json() const { return common::write_fields(*this); }

}  // namespace net
