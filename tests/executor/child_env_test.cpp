/*
 * Checks which variable names count as the server's own credentials, and that such variables are
 * withheld from the processes it starts. The first test calls the name check alone; the second
 * sets variables in this process, runs `env` as the child and searches what it printed. The
 * variables are process-wide, so they are unset at the end.
 */
#include "executor/child_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "executor/capture.h"
#include "executor/local_process.h"

namespace {

TEST(ChildEnv, ServerCredentialsAreKnownByName) {
  // Case and the start of the name both matter: the lower-case form and MY_VAULT_TOKEN do not
  // count. VAULT_ADDR counts only with the OMBRIX_ prefix.
  const std::pair<const char*, bool> cases[] = {
      {"OMBRIX_VAULT_TOKEN", true},
      {"OMBRIX_VAULT_SECRET_ID", true},
      {"OMBRIX_VAULT_ROLE_ID", true},
      {"OMBRIX_VAULT_ADDR", true},
      {"VAULT_TOKEN", true},
      {"VAULT_SECRET_ID", true},
      {"VAULT_ROLE_ID", true},
      {"TRV_VAULT_TOKEN", true},
      {"TREVANE_VAULT_SECRET_ID", true},
      {"OMBRIX_SMTP_PASSWORD", true},
      {"OMBRIX_API_TOKEN", true},
      {"TRV_CLIENT_SECRET", true},
      {"OMBRIX_PORT", false},
      {"OMBRIX_ENV", false},
      {"OMBRIX_TLS_CERT", false},
      {"VAULT_ADDR", false},
      {"MY_VAULT_TOKEN", false},
      {"GITHUB_TOKEN", false},
      {"ombrix_vault_token", false},
      {"PATH", false},
      {"", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(executor::is_server_credential(name), secret) << name;
}

TEST(ChildEnv, ChildrenNeverSeeTheServersCredentials) {
  ::setenv("OMBRIX_VAULT_TOKEN", "s.server-token", 1);
  ::setenv("VAULT_SECRET_ID", "server-secret-id", 1);
  ::setenv("OMBRIX_CHILD_ENV_PLAIN", "kept", 1);
  executor::TaskSpec spec("sh", std::filesystem::current_path());
  spec.add_args({"-c", "env"});
  // A pair the command sets itself is the caller's choice and reaches the child.
  spec.add_env("VAULT_ROLE_ID", "given-on-purpose");
  // The same spec runs first without and then with a time limit, so the filtering must hold in
  // both cases.
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed" : "plain");
    if (timed) spec.timeout = std::chrono::seconds(10);
    auto captured = executor::run_capturing(executor::LocalProcess(), spec);
    ASSERT_TRUE(captured.ok()) << captured.error().to_string();
    const std::string& env = captured->output;
    EXPECT_EQ(env.find("OMBRIX_VAULT_TOKEN"), std::string::npos);
    // Searching for the value as well would reveal the token under another name.
    EXPECT_EQ(env.find("s.server-token"), std::string::npos);
    EXPECT_EQ(env.find("VAULT_SECRET_ID"), std::string::npos);
    EXPECT_NE(env.find("OMBRIX_CHILD_ENV_PLAIN=kept\n"), std::string::npos);
    EXPECT_NE(env.find("VAULT_ROLE_ID=given-on-purpose\n"), std::string::npos);
  }
  ::unsetenv("OMBRIX_VAULT_TOKEN");
  ::unsetenv("VAULT_SECRET_ID");
  ::unsetenv("OMBRIX_CHILD_ENV_PLAIN");
}

}  // namespace
