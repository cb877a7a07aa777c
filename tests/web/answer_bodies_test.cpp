/*
 * Pins the exact JSON text of two answer bodies, key order included.
 */
#include "web/answer_bodies.h"

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace {

TEST(AnswerBodies, SimpleResponseAndInstallStateKeepTheirKeyOrder) {
  EXPECT_EQ((web::SimpleResponse{true, "Saved"}.to_response().body),
            "{\"success\":true,\"message\":\"Saved\"}");
  // A default state still writes its empty log, while message and kind appear only in the filled
  // state below.
  web::InstallState idle;
  EXPECT_EQ(json_text::compact(idle.to_json()), "{\"status\":\"idle\",\"log\":\"\"}");
  web::InstallState running{"running", "line\n", "Installing", "browsers"};
  EXPECT_EQ(json_text::compact(running.to_json()),
            "{\"status\":\"running\",\"log\":\"line\\n\",\"message\":\"Installing\","
            "\"kind\":\"browsers\"}");
}

}  // namespace
