/*
 * Plans and carries out the move of environment variables into a workflow. plan splits them by
 * name into Vault fields with matching references and plain entries, describe prints the result,
 * and apply performs it. The references in a Plan embed the target it was made for, so apply must
 * be given that same target. apply writes to Vault first and saves the settings last, so a failed
 * Vault write leaves the workflow as it was.
 */
#include "secrets/secrets_import.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/console.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "secrets/secret_source.h"
#include "secrets/vault_reference.h"

namespace secrets {
namespace {

// Matched anywhere in the name, not as whole words: KEYBOARD_LAYOUT holds KEY and is therefore
// treated as a secret and sent to Vault.
constexpr std::string_view kMarkers[] = {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "KEY", "CREDENTIAL", "PASS"};
constexpr std::size_t kNameColumn = 28;

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Only a to z change, whatever the locale; the bytes of multi-byte UTF-8 characters lie
    // outside this range and pass through.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The name left-aligned in a column of 28 characters; a longer name is kept whole.
std::string padded(std::string_view name) {
  // Counts code points instead of bytes, so a two-byte letter takes one column. A name of 10
  // characters gets 18 spaces.
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < name.size(); ++chars) common::next_code_point(name, pos);
  std::string out(name);
  if (chars < kNameColumn) out.append(kNameColumn - chars, ' ');
  return out;
}

common::Error no_workflow(std::string_view workflow) {
  return common::Error(fmt::format("No workflow '{}' in this project", workflow));
}

}  // namespace

bool is_secret_looking(std::string_view name) {
  const std::string upper = ascii_upper(name);
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view m) { return upper.find(m) != std::string::npos; });
}

common::Result<Plan> plan(const std::unordered_map<std::string, std::string>& env_vars, std::string_view target) {
  auto ref = secrets::Reference::parse(target);
  if (!ref.ok()) return std::move(ref).error();
  if (ref->field) return common::Error(fmt::format("--to must name a path, not a field: {}", target));
  // A version would sit before the "#field" of every reference made from the target,
  // which no reference may do; the import always writes a new version anyway.
  if (ref->version) return common::Error(fmt::format("--to must name a path, not a version: {}", target));

  std::vector<std::string> names;
  names.reserve(env_vars.size());
  for (const auto& [name, value] : env_vars) names.push_back(name);
  // The map has no fixed order; sorting makes a dry run and the real run list the variables alike.
  std::sort(names.begin(), names.end());

  Plan out;
  for (const auto& name : names) {
    const std::string& value = env_vars.at(name);
    if (is_secret_looking(name)) {
      const std::string field = common::to_lower(name);
      out.fields[field] = value;
      out.vars.push_back(
          config::StepEnvVar::of(config::StepEnvVarKind::kVault, name, std::string(target) + "#" + field));
    } else {
      out.vars.push_back(config::StepEnvVar::of(config::StepEnvVarKind::kPlain, name, value));
    }
  }
  return out;
}

std::string describe_text(const Plan& plan, std::string_view target, std::string_view workflow, bool dry_run) {
  std::string out = "\n";
  out += fmt::format("  {} {} variable(s):\n", dry_run ? "Would import" : "Importing", plan.vars.size());
  for (const auto& v : plan.vars) {
    if (v.effective_kind() == config::StepEnvVarKind::kVault) {
      // For a vault entry the value is the reference, so the secret itself is not printed. Plain
      // rows leave out their value too.
      out += fmt::format("    {} -> vault  {}\n", padded(v.key), v.value);
    } else {
      out += fmt::format("    {} -> plain  (stays visible in the workflow)\n", padded(v.key));
    }
  }
  out += "\n";
  out += fmt::format("  Vault path:     {}\n", target);
  out += fmt::format("  Workflow:       {}\n", workflow);
  out += "  The env file is left untouched. Switch the project off env files separately,\n";
  out += "  once a dry run of the workflow resolves cleanly.\n";
  out += "\n";
  return out;
}

void describe(const Plan& plan, std::string_view target, std::string_view workflow, bool dry_run) {
  const std::string text = describe_text(plan, target, workflow, dry_run);
  std::size_t start = 0;
  while (start < text.size()) {
    // Relies on describe_text ending its last line with a line feed. Without one, find would
    // return npos, `end + 1` would wrap to 0 and the loop would start over.
    const auto end = text.find('\n', start);
    common::out_line(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

common::Status apply(const std::filesystem::path& project, const secrets::SecretSource& source, const Plan& plan,
                     std::string_view target, std::string_view workflow) {
  // The workflow must exist before Vault is touched, so that a typo writes nothing.
  {
    // This copy serves the check alone. The one that is changed and saved is loaded again under
    // the lock, since the settings may change during the Vault call.
    config::Velmora doc = config::settings().load_velmora(project);
    if (doc.find_workflow_by_id_or_name(workflow) == nullptr) return no_workflow(workflow);
  }

  // With no secret-looking variable in the plan, Vault is not contacted at all.
  if (!plan.fields.empty()) {
    const secrets::FieldMap fields(plan.fields.begin(), plan.fields.end());
    auto written = source.update_path(target, fields);
    if (!written.ok()) return std::move(written).error().with_context(fmt::format("Writing {}", target));
  }

  // The settings change is one read-modify-write under the project's lock, which is not
  // held across the Vault call above.
  auto lock = config::settings().velmora_write(project);
  config::Velmora doc = config::settings().load_velmora(project);
  config::Workflow* wf = doc.find_workflow_by_id_or_name(workflow);
  // The workflow can disappear between the first check and the lock. In that case, as after a
  // failed save, the fields already written stay in Vault.
  if (wf == nullptr) return no_workflow(workflow);
  for (const auto& entry : plan.vars) {
    // Matching by key makes a repeated import update the entries in place instead of adding
    // duplicates.
    auto existing = std::find_if(wf->env_vars.begin(), wf->env_vars.end(),
                                 [&](const config::StepEnvVar& v) { return v.key == entry.key; });
    if (existing == wf->env_vars.end()) {
      wf->env_vars.push_back(entry);
    } else {
      // The three go together: a formerly plain variable that got the reference but kept its old
      // kind would pass the reference text to the run as its value.
      existing->value = entry.value;
      existing->kind = entry.kind;
      existing->secret = entry.secret;
    }
  }
  auto saved = config::settings().save_velmora(project, doc);
  if (!saved.ok()) return saved.error().to_error();
  return common::ok_status();
}

}  // namespace secrets
