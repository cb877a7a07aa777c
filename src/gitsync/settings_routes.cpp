/*
 * Serves the project's git settings: showing them, saving them, testing a connection and making an
 * SSH key. Save and test pass through checked_request, which gives them the caller, the judged
 * input and the stored settings, or a finished refusal. SSH needs a fixed order: generate_ssh_key
 * stores the key pair first, and only then do save and test accept the ssh method, because they
 * take the key from the stored settings and not from the request. Writes load the document again
 * under the project's write lock and replace only its git part.
 */
#include "gitsync/settings_routes.h"

#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/velmora_file.h"
#include "executor/capabilities.h"
#include "git/gitignore.h"
#include "git/repository.h"
#include "gitsync/git_settings.h"
#include "gitsync/saved_credentials.h"
#include "secrets/secret_crypto.h"
#include "web/blocking.h"
#include "web/host_facts.h"
#include "web/json_extract.h"
#include "web/refusal.h"

common::Result<routes::git::GitConfigInput> record::Decoder<routes::git::GitConfigInput>::decode(
    const common::Json& v, const record::Context& cx, const std::string& path) {
  auto obj = record::Object::open(v, "GitConfigInput", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  routes::git::GitConfigInput in;
  auto enabled = obj->or_default<bool>("enabled", false);
  if (!enabled.ok()) return std::move(enabled).error();
  in.enabled = *enabled;
  // Missing or non-text values become empty text instead of a decode error, so judge_git_input can
  // answer with its own message, such as "Remote URL is required."
  const auto text_of = [&](std::string_view key) {
    const common::Json* j = obj->find(key);
    return j != nullptr && j->is_string() ? j->get<std::string>() : std::string();
  };
  in.remote = text_of("remote");
  in.branch = text_of("branch");
  // An auth that is no object, or has no text under "method", leaves the method at its initial
  // value for judge_git_input to rule on.
  if (const common::Json* a = obj->find("auth"); a != nullptr && a->is_object()) {
    const auto m = a->find("method");
    if (m != a->end() && m->is_string()) in.method = m->get<std::string>();
  }
  auto allow = obj->optional<bool>("allow_remember_credentials");
  if (!allow.ok()) return std::move(allow).error();
  // Stays optional here; the save decides what a missing value means, depending on the caller's
  // role.
  in.allow_remember_credentials = *allow;
  auto username = obj->optional<std::string>("username");
  if (!username.ok()) return std::move(username).error();
  in.username = std::move(username).value();
  auto password = obj->optional<std::string>("password");
  if (!password.ok()) return std::move(password).error();
  in.password = std::move(password).value();
  return in;
}

namespace routes::git {
namespace {

using web::Response;

// The stored settings' SSH auth when it holds a key; none otherwise.
std::optional<auth::GitAuth> stored_ssh(const std::optional<auth::GitConfig>& stored) {
  // An SSH setting with an empty private key counts as none, so callers ask for a key to be
  // generated first.
  if (!stored || !stored->auth.is_ssh() || stored->auth.private_key.empty()) return std::nullopt;
  return stored->auth;
}

// A project named "demo" gives "ombrix-demo"; without a current project it is "ombrix-project".
std::string key_comment(const web::AppState& state) {
  return "ombrix-" + (state.current_project ? *state.current_project : std::string("project"));
}

// What the save and the test have checked alike before they differ.
struct Checked {
  auth::User caller;
  JudgedInput input;
  // Empty when the project has no git settings yet.
  std::optional<auth::GitConfig> stored;
};

// The gate, the git probe and the input rule, then the stored settings; or the answer
// that refuses (`flag` names the reply's verdict key).
std::variant<Checked, Response> checked_request(web::AppState& state, const web::Headers& headers,
                                                const GitConfigInput& input, std::string_view flag) {
  // The gate comes first, so a caller who is not an admin gets no answer about git, the input or
  // the settings.
  auto caller = require_git_admin(state, headers);
  if (!caller.ok()) return caller.error().to_response();
  if (!web::host_facts().git_available()) return flagged_refusal(400, flag, kGitMissing);
  auto judged = judge_git_input(input);
  // judge_git_input returns text only when it refuses; a JudgedInput means the input passed.
  if (auto* message = std::get_if<std::string>(&judged)) return flagged_refusal(400, flag, *message);
  auto stored = stored_git(auth::load_velmora(state.project_dir));
  if (!stored.ok()) return web::Refusal::internal(stored.error().to_string()).to_response();
  return Checked{std::move(caller).value(), std::get<JudgedInput>(std::move(judged)), std::move(stored).value()};
}

}  // namespace

// Reports the first problem found, so the order of the tests decides which message the user sees.
// Remote and branch are trimmed before testing, and the trimmed forms are what gets saved: " main
// " is stored as "main".
std::variant<JudgedInput, std::string> judge_git_input(const GitConfigInput& input) {
  JudgedInput out;
  out.remote = std::string(auth::js_trim(input.remote));
  out.branch = std::string(auth::js_trim(input.branch));
  if (out.remote.empty()) return std::string("Remote URL is required.");
  if (out.branch.empty()) return std::string("Branch is required.");
  if (input.method != auth::kMethodHttps && input.method != auth::kMethodSsh) {
    return std::string("Auth method must be 'https' or 'ssh'.");
  }
  out.https = input.method == auth::kMethodHttps;
  // Needs out.https from the line above, as the URL is judged against the chosen method.
  if (auto m = ::git::validate_method_url(out.https, out.remote)) return *m;
  if (auto m = ::git::remote_credentials_problem(out.remote)) return *m;
  return out;
}

web::Async<Response> api_git_config(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams) {
  auto work = [state, headers = std::move(request.headers)]() -> Response {
    auto caller = require_git_admin(*state, headers);
    if (!caller.ok()) return caller.error().to_response();
    auto git = stored_git(auth::load_velmora(state->project_dir));
    if (!git.ok()) return web::Refusal::internal(git.error().to_string()).to_response();
    if (!*git) return Response::json(200, "null");
    // Sends the masked() copy, not the stored settings themselves.
    return Response::json(200, json_text::compact(auth::to_json((*git)->masked())));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_git_set_config(std::shared_ptr<web::AppState> state, web::Request request,
                                        web::PathParams) {
  auto body = web::JsonObject<GitConfigInput>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [state, headers = std::move(request.headers), input = std::move(body->value)]() -> Response {
    auto checked = checked_request(*state, headers, input, "success");
    if (auto* refused = std::get_if<Response>(&checked)) return std::move(*refused);
    // These names refer to parts of checked, so it has to stay alive and unmoved for the rest of
    // the function.
    auto& [caller, in, stored] = std::get<Checked>(checked);

    auth::GitConfig next;
    if (in.https) {
      // The new settings start blank and take nothing from the stored key here. Saving with https
      // therefore drops an SSH key pair, and going back to ssh needs a new one.
      next.auth = auth::GitAuth::https();
    } else {
      auto ssh = stored_ssh(stored);
      if (!ssh) return flagged_refusal(400, "success", kGenerateKeyFirst);
      next.auth = *ssh;
    }
    const bool was_allowed = stored && stored->allow_remember_credentials;
    // Only a super admin can change this switch; for other admins the stored value stays, whatever
    // they send. A super admin who leaves the field out turns it off.
    next.allow_remember_credentials =
        caller.role == auth::kRoleSuperAdmin ? input.allow_remember_credentials.value_or(false) : was_allowed;
    // Runs only when the switch goes from on to off. The logins are removed before the settings
    // are saved, so if the removal fails the settings stay as they were.
    if (was_allowed && !next.allow_remember_credentials) {
      if (auto dropped = drop_project_creds(*state); !dropped.ok()) return web::save_refusal(dropped.error());
    }
    // Comes before the settings are written, so a failure here leaves the document unchanged.
    if (auto kept = ::git::ensure_gitignore(state->project_dir, env_pattern(state->project_dir)); !kept.ok()) {
      log_gitignore_failure(kept.error());
      return flagged_refusal(500, "success", kGitignoreFailed);
    }
    next.enabled = input.enabled;
    next.remote = in.remote;
    next.branch = in.branch;
    // next was built from scratch, so the last pull's record has to be carried over or the save
    // would erase it.
    if (stored) next.last_pull = stored->last_pull;

    const auto write = auth::velmora_write(state->project_dir);
    // Loaded again under the lock, so parts of the document other than git keep whatever was saved
    // since the first read.
    auth::Velmora doc = auth::load_velmora(state->project_dir);
    put_git(doc, next);
    if (auto saved = auth::save_velmora(state->project_dir, doc); !saved.ok()) return web::save_refusal(saved.error());
    common::Json reply = common::Json::object();
    reply["git"] = auth::to_json(next.masked());
    reply["message"] = kSettingsSaved;
    reply["success"] = true;
    return Response::json(200, json_text::compact(reply));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_git_test(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams) {
  auto body = web::JsonObject<GitConfigInput>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [state, headers = std::move(request.headers), input = std::move(body->value)]() -> Response {
    auto checked = checked_request(*state, headers, input, "ok");
    if (auto* refused = std::get_if<Response>(&checked)) return std::move(*refused);
    auto& [caller, in, stored] = std::get<Checked>(checked);
    auth::GitAuth method = auth::GitAuth::https();
    std::optional<::git::HttpsCreds> creds;
    if (!in.https) {
      auto ssh = stored_ssh(stored);
      if (!ssh) return flagged_refusal(400, "ok", kGenerateKeyFirst);
      method = *ssh;
    } else {
      // Follows the stored switch, not the one in the request: a change that has not been saved
      // has no effect on the test.
      const bool allow = stored && stored->allow_remember_credentials;
      creds = resolve_https_creds(*state, caller.username, allow, input.username, input.password);
    }
    // Tries the remote and branch from the request with the stored key or the resolved login, and
    // saves none of them. A failed connection is still a 200 reply; the outcome is in "ok".
    const auto [ok, message] = ::git::test_connection(state->project_dir, in.remote, in.branch, method, creds);
    common::SortedJson reply;
    reply["message"] = message;
    reply["ok"] = ok;
    return sorted_reply(200, reply);
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

// The generator is a parameter, so the steps around it do not depend on how the pair is made; the
// route passes generate_ssh_keypair.
Response generate_ssh_key(web::AppState& state, const web::Headers& headers, const KeyGenerator& generate) {
  auto caller = require_git_admin(state, headers);
  if (!caller.ok()) return caller.error().to_response();
  if (!web::host_facts().git_available()) return flagged_refusal(400, "success", kGitMissing);
  if (!capabilities::is_ssh_keygen_available()) return flagged_refusal(400, "success", kSshKeygenMissing);
  // Made before the write lock is taken, so other saves do not wait for the key program.
  auto pair = generate(key_comment(state));
  if (!pair.ok()) return flagged_refusal(500, "success", "Key generation failed: " + pair.error().headline());
  // Must succeed before the key is stored; otherwise the new pair is discarded and the stored
  // settings stay as they were.
  if (auto kept = ::git::ensure_gitignore(state.project_dir, env_pattern(state.project_dir)); !kept.ok()) {
    log_gitignore_failure(kept.error());
    return flagged_refusal(500, "success", kGitignoreFailed);
  }
  const auto write = auth::velmora_write(state.project_dir);
  auth::Velmora doc = auth::load_velmora(state.project_dir);
  auto stored = stored_git(doc);
  if (!stored.ok()) return web::Refusal::internal(stored.error().to_string()).to_response();
  // Without stored settings it starts from a default GitConfig, so a key can be made before the
  // first save. Existing settings keep their remote, branch and last pull.
  auth::GitConfig next = stored->value_or(auth::GitConfig{});
  // Replaces any earlier key and switches the method to ssh at once. The private half is encrypted
  // before it enters the settings, the public half stays readable.
  next.auth = auth::GitAuth::ssh(pair->public_key, auth::encrypt_secret(pair->private_key));
  put_git(doc, next);
  if (auto saved = auth::save_velmora(state.project_dir, doc); !saved.ok()) return web::save_refusal(saved.error());
  common::SortedJson reply;
  // Only the public key is returned, for the user to register with the git host.
  reply["publicKey"] = pair->public_key;
  reply["success"] = true;
  return sorted_reply(200, reply);
}

web::Async<Response> api_git_generate_ssh(std::shared_ptr<web::AppState> state, web::Request request,
                                          web::PathParams) {
  auto work = [state, headers = std::move(request.headers)]() -> Response {
    return generate_ssh_key(*state, headers, ::git::generate_ssh_keypair);
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

}  // namespace routes::git
