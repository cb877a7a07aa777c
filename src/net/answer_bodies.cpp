#include "net/answer_bodies.h"

#include "common/json_write.h"
#include "common/record_table.h"

template <>
struct common::Table<net::SimpleResponse> {
  using R = net::SimpleResponse;
  static constexpr auto fields = std::make_tuple(field("success", &R::success), field("message", &R::message));
};

template <>
struct common::Table<net::InstallState> {
  using S = net::InstallState;
  static constexpr auto fields =
      std::make_tuple(field("status", &S::status), field("log", &S::log), field("message", &S::message, kOmitEmpty),
                      field("kind", &S::kind, kOmitEmpty));
};

namespace net {

common::Json SimpleResponse::to_json() const { return common::write_fields(*this); }

Response SimpleResponse::to_response(std::uint16_t status) const {
  return Response::json(status, common::compact(to_json()));
}

common::Json InstallState::to_json() const { return common::write_fields(*this); }

}  // namespace net
