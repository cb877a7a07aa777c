/*
 * Reads, saves and tries a project's git settings and gives the project an SSH key pair. A body
 * for the save or the test passes from the decoder through judge_git_input and checked_request,
 * which yields trimmed input plus the settings already stored; only then do the two handlers part
 * ways. The save takes its key from the stored settings and generate_ssh_key is what puts one
 * there, so an SSH setup needs that call first. Both writers take the document's write lock before
 * they load the copy they change and save.
 */
#include "project_repo/settings_routes.h"

#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "dashboard/host_facts.h"
#include "dashboard/save_refusal.h"
#include "executor/capabilities.h"
#include "git/gitignore.h"
#include "git/repository.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/refusal.h"
#include "project_repo/git_settings.h"
#include "project_repo/saved_credentials.h"
#include "secrets/secret_crypto.h"

// Wrong types are handled in two ways: enabled, allow_remember_credentials, username and password
// can fail the decode, while remote, branch and the auth method are left empty for judge_git_input
// to refuse. So {"remote": 5} ends in "Remote URL is required.", not in a decode error.
common::Result<project_repo::GitConfigInput> common::Decoder<project_repo::GitConfigInput>::decode(
    const common::Json& v, const common::Context& cx, const std::string& path) {
  auto obj = common::Object::open(v, "GitConfigInput", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  project_repo::GitConfigInput in;
  auto enabled = obj->or_default<bool>("enabled", false);
  if (!enabled.ok()) return std::move(enabled).error();
  in.enabled = *enabled;
  const auto text_of = [&](std::string_view key) {
    const common::Json* j = obj->find(key);
    return j != nullptr && j->is_string() ? j->get<std::string>() : std::string();
  };
  in.remote = text_of("remote");
  in.branch = text_of("branch");
  // With "auth": "ssh" in place of an object the method stays unset, and judge_git_input refuses
  // it.
  if (const common::Json* a = obj->find("auth"); a != nullptr && a->is_object()) {
    const auto m = a->find("method");
    if (m != a->end() && m->is_string()) in.method = m->get<std::string>();
  }
  auto allow = obj->optional<bool>("allow_remember_credentials");
  if (!allow.ok()) return std::move(allow).error();
  in.allow_remember_credentials = *allow;
  auto username = obj->optional<std::string>("username");
  if (!username.ok()) return std::move(username).error();
  in.username = std::move(username).value();
  auto password = obj->optional<std::string>("password");
  if (!password.ok()) return std::move(password).error();
  in.password = std::move(password).value();
  return in;
}

namespace project_repo {
namespace {

using net::Response;

// The stored settings' SSH auth when it holds a key; none otherwise.
std::optional<config::GitAuth> stored_ssh(const std::optional<config::GitConfig>& stored) {
  // An SSH setup with an empty private key is treated like no SSH setup, so the save and the test
  // ask for a key in both cases.
  if (!stored || !stored->auth.is_ssh() || stored->auth.private_key.empty()) return std::nullopt;
  return stored->auth;
}

std::string key_comment(const dashboard::AppState& state) {
  return "ombrix-" + (state.current_project ? *state.current_project : std::string("project"));
}

// What the save and the test have checked alike before they differ.
struct Checked {
  config::User caller;
  JudgedInput input;
  std::optional<config::GitConfig> stored;
};

// The gate, the git probe and the input rule, then the stored settings; or the answer
// that refuses (`flag` names the reply's verdict key).
std::variant<Checked, Response> checked_request(dashboard::AppState& state, const config::User& caller,
                                                const GitConfigInput& input, std::string_view flag) {
  // Without git, or with input that is refused, the stored settings are not loaded at all.
  if (!dashboard::host_facts().git_available()) return flagged_refusal(400, flag, executor::kGitMissing);
  auto judged = judge_git_input(input);
  if (auto* message = std::get_if<std::string>(&judged)) return flagged_refusal(400, flag, *message);
  auto stored = stored_git(state.settings->load_velmora(state.project_dir));
  if (!stored.ok()) return net::Refusal::internal(stored.error().to_string()).to_response();
  return Checked{caller, std::get<JudgedInput>(std::move(judged)), std::move(stored).value()};
}

}  // namespace

// Trims before the empty checks, so a branch of three spaces is refused as missing and " main "
// becomes "main". The first problem found is the one reported.
std::variant<JudgedInput, std::string> judge_git_input(const GitConfigInput& input) {
  JudgedInput out;
  out.remote = std::string(common::js_trim(input.remote));
  out.branch = std::string(common::js_trim(input.branch));
  if (out.remote.empty()) return std::string("Remote URL is required.");
  if (out.branch.empty()) return std::string("Branch is required.");
  // An absent method compares unequal to both constants and is refused here, so a false https
  // below can only mean ssh.
  if (input.method != config::kMethodHttps && input.method != config::kMethodSsh) {
    return std::string("Auth method must be 'https' or 'ssh'.");
  }
  out.https = input.method == config::kMethodHttps;
  if (auto m = ::git::validate_method_url(out.https, out.remote)) return *m;
  if (auto m = ::git::remote_credentials_problem(out.remote)) return *m;
  return out;
}

// A project without git settings gets status 200 with the body null, which a client can tell from
// a failed load.
net::Async<Response> api_git_config(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state]() -> Response {
    auto git = stored_git(state->settings->load_velmora(state->project_dir));
    if (!git.ok()) return net::Refusal::internal(git.error().to_string()).to_response();
    if (!*git) return Response::json(200, "null");
    return Response::json(200, common::compact(to_json((*git)->masked())));
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

// The new settings are built from defaults and take over from the stored ones only the SSH auth,
// the remember flag and the last pull. A field added to GitConfig that must survive a save has to
// be carried over here as well.
net::Async<Response> api_git_set_config(dashboard::Call<net::JsonObject<GitConfigInput>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // The work runs while this coroutine is suspended, so the coroutine's frame keeps call alive for
  // the reference. Only the body is moved out; call.caller stays usable.
  auto work = [state, &call, input = std::move(call.body.value)]() -> Response {
    auto checked = checked_request(*state, call.caller, input, "success");
    if (auto* refused = std::get_if<Response>(&checked)) return std::move(*refused);
    auto& [caller, in, stored] = std::get<Checked>(checked);

    config::GitConfig next;
    if (in.https) {
      next.auth = config::GitAuth::https();
    } else {
      // The body has no field for a key, so it comes from the stored settings; a project last
      // saved with https has none to take.
      auto ssh = stored_ssh(stored);
      if (!ssh) return flagged_refusal(400, "success", kGenerateKeyFirst);
      next.auth = *ssh;
    }
    // Only a super admin's request can change the flag. With true stored, another role that sends
    // false keeps true; a super admin who leaves the field out gets false, which also drops the
    // credentials below.
    const bool was_allowed = stored && stored->allow_remember_credentials;
    next.allow_remember_credentials =
        caller.role == config::kRoleSuperAdmin ? input.allow_remember_credentials.value_or(false) : was_allowed;
    // Done before the new settings are saved: if the removal fails, the stored flag is still on
    // and the request can be repeated.
    if (was_allowed && !next.allow_remember_credentials) {
      if (auto dropped = drop_project_creds(*state); !dropped.ok()) return dashboard::save_refusal(dropped.error());
    }
    if (auto kept = ::git::ensure_gitignore(state->project_dir, env_pattern(*state->settings, state->project_dir));
        !kept.ok()) {
      log_gitignore_failure(kept.error());
      return flagged_refusal(500, "success", kGitignoreFailed);
    }
    next.enabled = input.enabled;
    next.remote = in.remote;
    next.branch = in.branch;
    // Without this a save would reset the last pull, because next starts from defaults.
    if (stored) next.last_pull = stored->last_pull;

    // Locked before the load, so the document written back holds what other requests have saved in
    // its remaining settings.
    const auto write = state->settings->velmora_write(state->project_dir);
    config::Velmora doc = state->settings->load_velmora(state->project_dir);
    put_git(doc, next);
    if (auto saved = state->settings->save_velmora(state->project_dir, doc); !saved.ok())
      return dashboard::save_refusal(saved.error());
    common::Json reply = common::Json::object();
    reply["git"] = to_json(next.masked());
    reply["message"] = kSettingsSaved;
    reply["success"] = true;
    return Response::json(200, common::compact(reply));
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

net::Async<Response> api_git_test(dashboard::Call<net::JsonObject<GitConfigInput>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state, &call, input = std::move(call.body.value)]() -> Response {
    auto checked = checked_request(*state, call.caller, input, "ok");
    if (auto* refused = std::get_if<Response>(&checked)) return std::move(*refused);
    auto& [caller, in, stored] = std::get<Checked>(checked);
    config::GitAuth method = config::GitAuth::https();
    std::optional<::git::HttpsCreds> creds;
    if (!in.https) {
      auto ssh = stored_ssh(stored);
      if (!ssh) return flagged_refusal(400, "ok", kGenerateKeyFirst);
      method = *ssh;
    } else {
      // Taken from the stored settings, not from the body: ticking the option in an unsaved form
      // does not bring remembered credentials into the test.
      const bool allow = stored && stored->allow_remember_credentials;
      creds = resolve_https_creds(*state, caller.username, allow, input.username, input.password);
    }
    const auto [ok, message] =
        ::git::test_connection(*state->keys, state->project_dir, in.remote, in.branch, method, creds);
    // A failed connection still answers 200, with a false verdict; 400 is for requests refused
    // before a try.
    return dashboard::ok_answer(200, ok, message);
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

// The pair is generated before the write lock is taken, so a slow generator does not hold up other
// writers. If a later step fails, the pair is discarded.
Response generate_ssh_key(dashboard::AppState& state, const KeyGenerator& generate) {
  if (!dashboard::host_facts().git_available()) return flagged_refusal(400, "success", executor::kGitMissing);
  if (!executor::is_ssh_keygen_available()) return flagged_refusal(400, "success", executor::kSshKeygenMissing);
  auto pair = generate(key_comment(state));
  if (!pair.ok()) return flagged_refusal(500, "success", "Key generation failed: " + pair.error().headline());
  if (auto kept = ::git::ensure_gitignore(state.project_dir, env_pattern(*state.settings, state.project_dir));
      !kept.ok()) {
    log_gitignore_failure(kept.error());
    return flagged_refusal(500, "success", kGitignoreFailed);
  }
  const auto write = state.settings->velmora_write(state.project_dir);
  config::Velmora doc = state.settings->load_velmora(state.project_dir);
  auto stored = stored_git(doc);
  if (!stored.ok()) return net::Refusal::internal(stored.error().to_string()).to_response();
  // A project without git settings starts from defaults; otherwise only auth is replaced,
  // including any earlier key.
  config::GitConfig next = stored->value_or(config::GitConfig{});
  // The private key enters the settings only in encrypted form, and the reply carries the public
  // half alone.
  next.auth = config::GitAuth::ssh(pair->public_key, secrets::encrypt_secret(*state.keys, pair->private_key));
  put_git(doc, next);
  if (auto saved = state.settings->save_velmora(state.project_dir, doc); !saved.ok())
    return dashboard::save_refusal(saved.error());
  common::SortedJson reply;
  reply["publicKey"] = pair->public_key;
  reply["success"] = true;
  return dashboard::sorted_json(200, reply);
}

net::Async<Response> api_git_generate_ssh(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state]() -> Response { return generate_ssh_key(*state, ::git::generate_ssh_keypair); };
  co_return co_await net::on_blocking_pool(std::move(work));
}

}  // namespace project_repo
