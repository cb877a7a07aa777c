/*
 * Checks the exact JSON text of two answer types, as a comparison of parsed values would not
 * notice a changed key order.
 */
#include "net/answer_bodies.h"

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace {

TEST(AnswerBodies, SimpleResponseAndInstallStateKeepTheirKeyOrder) {
  EXPECT_EQ((net::SimpleResponse{true, "Saved"}.to_response().body), "{\"success\":true,\"message\":\"Saved\"}");
  net::InstallState idle;
  // A default state leaves out message and kind.
  EXPECT_EQ(common::compact(idle.to_json()), "{\"status\":\"idle\",\"log\":\"\"}");
  net::InstallState running{"running", "line\n", "Installing", "browsers"};
  EXPECT_EQ(common::compact(running.to_json()),
            "{\"status\":\"running\",\"log\":\"line\\n\",\"message\":\"Installing\","
            "\"kind\":\"browsers\"}");
}

}  // namespace
