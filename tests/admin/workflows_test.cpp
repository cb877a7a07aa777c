// Workflow administration on a real dashboard: variables of every kind, the secret mask,
// webhook tokens, removal of workflows with runs, and concurrent edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_server.h"
#include "common/password.h"
#include "config/settings.h"
#include "report/saved_run.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace {

using test_support::account;
using test_support::AdminServer;
using test_support::refused;

// Sends workflow create, update, delete and webhook token requests to a running server and reads
// the stored document back after them. Secrets go in as plain text, are stored encrypted and come
// out as this mask of six bullets; a client that sends the mask back means "keep what is stored".
// The other tests check that a webhook token survives only as a hash, that a workflow with runs is
// disabled instead of deleted, and that parallel requests lose no change.
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

// Builds an enabled workflow with a single step, whose two optional fields stay unset.
config::Workflow workflow(std::string id, std::string name) {
  config::Workflow w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.enabled = true;
  w.steps = {config::WorkflowStep{"pw.config.ts", "chromium", std::nullopt, std::nullopt}};
  return w;
}

// The pointer is valid only while the given document lives and its workflow list is unchanged; an
// unknown id gives nullptr.
const config::Workflow* find(const config::Velmora& doc, const std::string& id) {
  const auto it =
      std::find_if(doc.workflows.begin(), doc.workflows.end(), [&](const config::Workflow& w) { return w.id == id; });
  return it == doc.workflows.end() ? nullptr : &*it;
}

// Refused creations come first, then one creation whose stored form is the reference for the later
// updates: its encrypted values are compared with what the document holds after each one.
TEST(WorkflowAdmin, VariablesOfEveryKindAndTheMask) {
  AdminServer server({account("sam", "superAdmin")});
  ASSERT_NE(server.port(), 0) << server.startup();
  struct Case {
    std::string what;
    std::string body;
    // An empty answer marks a request whose field has the wrong JSON type. It must give status
    // 422, and only the start of the body is compared.
    std::string answer;
  };
  // Apart from the row with the wrong type, these refusals are answered with 200, so a client has
  // to read the body to notice them. The vault rows and the mask row name the variable at fault.
  const Case refusals[] = {
      {"no steps", R"({"name":"a","steps":[]})", refused("Name and at least one step are required.")},
      {"a step without config", R"({"name":"a","steps":[{"project":"chromium"}]})",
       refused("Each step must have config and project.")},
      {"project must be a text", R"({"name":"a","steps":[{"config":"c","project":5}]})", ""},
      {"vault path without field",
       R"({"name":"a","steps":[{"config":"c","project":"p"}],"env_vars":[{"key":"V","value":"vault://kv/team/app","kind":"vault"}]})",
       refused("'V': vault://kv/team/app names a path, not a field - add #field")},
      {"vault without prefix",
       R"({"name":"a","steps":[{"config":"c","project":"p","env_vars":[{"key":"W","value":"kv/x","kind":"vault"}]}]})",
       refused("'W': A vault reference must start with vault://")},
      {"a mask with nothing stored behind it",
       R"({"name":"a","steps":[{"config":"c","project":"p"}],"env_vars":[{"key":"S","value":")" + kMask +
           R"(","kind":"secret"}]})",
       refused("'S' shows the mask but no value is stored for it; enter the secret again.")},
  };
  for (const Case& c : refusals) {
    const auto r = server.call("POST", "/api/admin/workflows", "sam", c.body);
    if (c.answer.empty()) {
      EXPECT_EQ(r.status, 422) << c.what;
      EXPECT_EQ(r.body.rfind(R"({"success":false,"message":")", 0), 0u) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_EQ(r.body, c.answer) << c.what;
    }
  }
  // None of the refused requests may have stored a workflow, not even in part.
  EXPECT_TRUE(server.velmora().workflows.empty());

  // Several fields are given in unusual forms on purpose: a number and a boolean as text, a
  // capitalised event name, and a channel list with a space, a duplicate, an empty entry and a
  // number. The checks below fix how each one is read.
  const auto created = server.call("POST", "/api/admin/workflows", "sam", R"({"name":"  Smoke ","steps":[
      {"config":"pw.config.ts","project":"chromium","env_vars":[{"key":"TOKEN","value":"step-secret","secret":true}]}],
      "env_vars":[{"key":"URL","value":"https://shop.test"},
                  {"key":"PASS","value":"hunter2","kind":"secret"},
                  {"key":"DB","value":"vault://kv/team/app#db","kind":"vault"}],
      "auto_rerun_failed":"25","stop_on_failure":"false","notify_on":"Failure","notify_channels":[" a","a","",3]})");
  EXPECT_EQ(created.body, R"({"success":true,"message":"Workflow created."})");
  // The name " smoke" collides with the stored "Smoke": names are compared after trimming and
  // without regard to case.
  const auto dup =
      server.call("POST", "/api/admin/workflows", "sam", R"({"name":" smoke","steps":[{"config":"c","project":"p"}]})");
  EXPECT_EQ(dup.body, refused("A workflow with this name already exists."));

  auto doc = server.velmora();
  ASSERT_EQ(doc.workflows.size(), 1u);
  // A copy, because doc is loaded again further down while the original encrypted values are still
  // needed for comparison.
  const config::Workflow w = doc.workflows[0];
  EXPECT_EQ(w.name, "Smoke");
  EXPECT_TRUE(std::all_of(w.id.begin(), w.id.end(), [](char c) { return c >= '0' && c <= '9'; })) << w.id;
  // The text "25" is read as a number and then limited to 10.
  EXPECT_EQ(w.auto_rerun_failed, 10u);
  // The text "false" is not the JSON value false; it counts as set.
  EXPECT_TRUE(w.stop_on_failure);
  // The value "Failure" with a capital letter is not accepted, and the field stays unset without
  // an error.
  EXPECT_FALSE(w.notify_on);
  // From " a", "a", "" and 3, the first is trimmed, the second is then a duplicate, the empty one
  // is dropped and the number becomes text.
  EXPECT_EQ(w.notify_channels, (std::vector<std::string>{"a", "3"}));
  ASSERT_EQ(w.env_vars.size(), 3u);
  EXPECT_EQ(w.env_vars[0].value, "https://shop.test");
  EXPECT_EQ(w.env_vars[0].kind, config::StepEnvVarKind::kPlain);
  EXPECT_EQ(w.env_vars[1].kind, config::StepEnvVarKind::kSecret);
  // An encrypted value starts with this marker, while the vault reference below is stored as
  // written, since it names a place and not a secret.
  EXPECT_EQ(w.env_vars[1].value.rfind("$enc$", 0), 0u) << w.env_vars[1].value;
  EXPECT_EQ(w.env_vars[2].value, "vault://kv/team/app#db");
  ASSERT_TRUE(w.steps[0].env_vars);
  const config::StepEnvVar& token = (*w.steps[0].env_vars)[0];
  EXPECT_EQ(token.kind, config::StepEnvVarKind::kSecret);
  // The step's variable came in with the older secret flag and no kind. It is stored as kind
  // secret with the flag cleared, so the two forms don't exist side by side.
  EXPECT_FALSE(token.secret);
  EXPECT_EQ(token.value.rfind("$enc$", 0), 0u);
  // The raw file is searched because the plain text must not be on disk in any field, at workflow
  // or at step level.
  const std::string file =
      test_support::read_file(config::velmora_path_in(server.instance().path(), server.instance().path()));
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_EQ(file.find("step-secret"), std::string::npos);

  // Both views show the mask, never the stored value.
  const auto admin_view = server.call("GET", "/api/admin/workflows", "sam");
  EXPECT_NE(admin_view.body.find(R"({"key":"PASS","value":")" + kMask + R"(","kind":"secret"})"), std::string::npos)
      << admin_view.body;
  EXPECT_EQ(admin_view.body.find("$enc$"), std::string::npos);
  const auto run_view = server.call("GET", "/api/workflows", "sam");
  // Only the beginning is compared, but that includes the order of the keys. The URL variable was
  // sent without a kind and is listed as "plain" with its value visible.
  EXPECT_EQ(run_view.body.rfind(
                R"([{"enabled":true,"env_vars":[{"key":"URL","value":"https://shop.test","kind":"plain"},)", 0),
            0u)
      << run_view.body;
  EXPECT_EQ(run_view.body.find("$enc$"), std::string::npos);

  // Sending the mask back keeps the stored secret byte for byte; a new value replaces it;
  // a mask under a key that has no stored value is refused and nothing changes.
  const std::string path = "/api/admin/workflows/" + w.id;
  // Each masked variable is matched by its key to the stored one, at workflow level and within the
  // step, although the step's config and project change in the same request.
  const auto masked_back = server.call(
      "PUT", path, "sam",
      R"({"env_vars":[{"key":"PASS","value":")" + kMask +
          R"(","kind":"secret"}],"steps":[{"config":"c","project":"p","env_vars":[{"key":"TOKEN","value":")" + kMask +
          R"(","kind":"secret"}]}]})");
  EXPECT_EQ(masked_back.body, R"({"success":true,"message":"Workflow updated."})");
  doc = server.velmora();
  // The sent list replaces the stored one as a whole, so URL and DB, which were not sent, are
  // gone.
  EXPECT_EQ(doc.workflows[0].env_vars.size(), 1u);
  EXPECT_EQ(doc.workflows[0].env_vars[0].value, w.env_vars[1].value);
  EXPECT_EQ((*doc.workflows[0].steps[0].env_vars)[0].value, token.value);
  const auto unknown_mask =
      server.call("PUT", path, "sam",
                  R"({"name":"Renamed","env_vars":[{"key":"NEW","value":")" + kMask + R"(","kind":"secret"}]})");
  EXPECT_EQ(unknown_mask.body, refused("'NEW' shows the mask but no value is stored for it; enter the secret again."));
  // The refused request also carried a new name. It must not be applied, as an update takes effect
  // completely or not at all.
  EXPECT_EQ(server.velmora().workflows[0].name, "Smoke");
  const auto replaced =
      server.call("PUT", path, "sam", R"({"env_vars":[{"key":"PASS","value":"other","kind":"secret"}]})");
  EXPECT_EQ(replaced.body, R"({"success":true,"message":"Workflow updated."})");
  EXPECT_NE(server.velmora().workflows[0].env_vars[0].value, w.env_vars[1].value);
  EXPECT_EQ(server.call("PUT", "/api/admin/workflows/nope", "sam", "{}").body, refused("Not found."));
}

TEST(WorkflowAdmin, WebhookTokensAreShownOnceAndStoredAsHashes) {
  AdminServer server({account("sam", "superAdmin")}, [](test_support::Instance& inst) {
    config::Velmora doc;
    doc.workflows = {workflow("7", "nightly")};
    // The workflow is disabled, and a token can be generated for it all the same.
    doc.workflows[0].enabled = false;
    ASSERT_TRUE(config::settings().save_velmora_in(inst.path(), inst.path(), doc).ok());
  });
  ASSERT_NE(server.port(), 0) << server.startup();
  std::vector<std::string> tokens;
  // Generating twice shows that the second token replaces the first.
  for (int i = 0; i < 2; ++i) {
    const auto r = server.call("POST", "/api/admin/workflows/7/webhook", "sam");
    ASSERT_EQ(r.status, 200);
    const std::string prefix =
        R"({"message":"Webhook token generated. Copy it now - it won't be shown again.","success":true,"token":")";
    ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    // The token starts right after the prefix, and the 2 subtracted removes the closing quote and
    // brace at the end of the body.
    const std::string token = r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2);
    // The length of 69 is the 5 characters of "trvh_" plus 64 more.
    EXPECT_EQ(token.size(), 69u);
    EXPECT_EQ(token.rfind("trvh_", 0), 0u);
    tokens.push_back(token);
  }
  const auto stored = server.velmora().workflows[0].webhook_token_hash;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind(common::kScryptPrefix, 0), 0u);
  EXPECT_TRUE(common::verify_password(tokens[1], *stored));
  // Only one hash is kept, so the earlier token stops working as soon as a new one is generated.
  EXPECT_FALSE(common::verify_password(tokens[0], *stored));
  const std::string file =
      test_support::read_file(config::velmora_path_in(server.instance().path(), server.instance().path()));
  EXPECT_EQ(file.find(tokens[1]), std::string::npos);

  EXPECT_EQ(server.call("DELETE", "/api/admin/workflows/7/webhook", "sam").body,
            R"({"success":true,"message":"Webhook token revoked."})");
  EXPECT_FALSE(server.velmora().workflows[0].webhook_token_hash);
  // The path decodes to the id "7 " with a trailing space. It must not match workflow 7, so ids in
  // the path are not trimmed.
  for (const std::string method : {"POST", "DELETE"}) {
    const auto r = server.call(method, "/api/admin/workflows/7%20/webhook", "sam");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, refused("Workflow not found.")) << method;
  }
}

TEST(WorkflowAdmin, RemovalDisablesAWorkflowWithRuns) {
  AdminServer server({account("sam", "superAdmin"), account("vera", "viewer", std::vector<std::string>{"shop"})},
                     [](test_support::Instance& inst) {
                       config::Velmora doc;
                       doc.workflows = {workflow("1", "with runs"), workflow("2", "without runs")};
                       ASSERT_TRUE(config::settings().save_velmora_in(inst.path(), inst.path(), doc).ok());
                       auto files = storage::create_storage(inst.report_dir(), false);
                       ASSERT_TRUE(files.ok());
                       // One run belongs to an existing workflow and one to a "ghost" that has
                       // none. Runs alone must not make a workflow appear to exist.
                       for (const std::string wf : {"1", "ghost"}) {
                         report::SavedRun run;
                         // The length of the name gives each run its own id: "1" yields 2024-01-01
                         // and "ghost" yields 2024-01-05.
                         run.id = "2024-01-0" + std::to_string(wf.size()) + "_00-00-00";
                         run.timestamp = "2024-01-01T00:00:00+00:00";
                         run.workflow = wf;
                         ASSERT_TRUE((*files)->persist_run(run, std::nullopt).ok());
                       }
                     });
  ASSERT_NE(server.port(), 0) << server.startup();
  struct Case {
    std::string id;
    std::string answer;
  };
  // Each deletion is repeated. For workflow 1 the answer stays the same, since it still has its
  // run and remains stored. For workflow 2 the second answer reports success and deleted as false
  // although its message still reads "Deleted."
  const Case cases[] = {
      {"1", R"({"success":true,"message":"Has 1 runs; disabled instead of deleted.","deleted":false,"disabled":true})"},
      {"1", R"({"success":true,"message":"Has 1 runs; disabled instead of deleted.","deleted":false,"disabled":true})"},
      {"2", R"({"success":true,"message":"Deleted.","deleted":true,"disabled":false})"},
      {"2", R"({"success":false,"message":"Deleted.","deleted":false,"disabled":false})"},
      {"ghost", R"({"success":false,"message":"Not found.","deleted":false,"disabled":false})"},
  };
  for (const Case& c : cases) {
    const auto r = server.call("DELETE", "/api/admin/workflows/" + c.id, "sam");
    EXPECT_EQ(r.status, 200) << c.id;
    EXPECT_EQ(r.body, c.answer) << c.id;
  }
  const auto doc = server.velmora();
  ASSERT_EQ(doc.workflows.size(), 1u);
  EXPECT_FALSE(doc.workflows[0].enabled);
  // The one workflow left is disabled, so the viewer is shown an empty list.
  EXPECT_EQ(server.call("GET", "/api/workflows", "vera").body, "[]");
}

// Each thread edits its own workflow and then creates another. If two requests read the same
// document and both wrote it back, one change would be lost and the counts or names below would be
// wrong.
TEST(WorkflowAdmin, ConcurrentEditsAndCreationsLoseNothing) {
  constexpr int kEditors = 20;
  AdminServer server({account("sam", "superAdmin")}, [](test_support::Instance& inst) {
    config::Velmora doc;
    for (int i = 0; i < kEditors; ++i) doc.workflows.push_back(workflow(std::to_string(i), "w" + std::to_string(i)));
    ASSERT_TRUE(config::settings().save_velmora_in(inst.path(), inst.path(), doc).ok());
  });
  ASSERT_NE(server.port(), 0) << server.startup();
  // Both vectors get their full size before the threads start. Each thread writes only its own
  // index, so no lock is needed and no element moves.
  std::vector<std::string> edits(kEditors), creations(kEditors);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEditors; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, so the threads must be joined before these locals go away.
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      // The number 0 is sent for enabled and must be stored as false.
      edits[i] =
          server.call("PUT", "/api/admin/workflows/" + n, "sam", R"({"name":"edited )" + n + R"(","enabled":0})").body;
      creations[i] = server
                         .call("POST", "/api/admin/workflows", "sam",
                               R"({"name":"new )" + n + R"(","steps":[{"config":"c","project":"p"}]})")
                         .body;
    });
  }
  // The results may be read only after all threads have finished.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kEditors; ++i) {
    EXPECT_EQ(edits[i], R"({"success":true,"message":"Workflow updated."})") << i;
    EXPECT_EQ(creations[i], R"({"success":true,"message":"Workflow created."})") << i;
  }
  const auto doc = server.velmora();
  // Twenty edited workflows plus twenty created ones make 40; a smaller count means that a
  // creation was overwritten.
  ASSERT_EQ(doc.workflows.size(), 2u * kEditors);
  std::vector<std::string> ids;
  for (int i = 0; i < kEditors; ++i) {
    const config::Workflow* w = find(doc, std::to_string(i));
    ASSERT_NE(w, nullptr) << i;
    EXPECT_EQ(w->name, "edited " + std::to_string(i));
    EXPECT_FALSE(w->enabled);
  }
  for (const auto& w : doc.workflows) ids.push_back(w.id);
  std::sort(ids.begin(), ids.end());
  // Sorting puts equal ids next to each other, so finding no equal neighbours proves that they are
  // unique. This covers the new ids against each other and against the initial 0 to 19.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two workflows share an id";
}

}  // namespace
