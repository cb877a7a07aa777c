// Moving the variables of one env file into a workflow: the secret-looking ones are
// written to one Vault path and the workflow refers to them by vault references; the
// others are copied into the workflow as plain variables. The env file itself is never
// changed.
//
// `plan` and `describe` change nothing (a dry run stops after them). `apply` finds the
// workflow before anything is written, keeps every field already stored at the target
// path, then writes the workflow's variables and saves the project's settings. The
// command line reads the env file and builds the secret source; these functions are its
// whole logic. Blocking (Vault calls, settings files); any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "config/workflow.h"

namespace secrets {
class SecretSource;
}

namespace secrets {

struct Plan {
  // One per variable of the env file, ascending by name.
  std::vector<config::StepEnvVar> vars;
  // What goes to the Vault path: one field per secret-looking variable.
  std::map<std::string, std::string> fields;
};

// True when the name's ASCII upper-case form holds TOKEN, SECRET, PASSWORD, PASSWD, KEY,
// CREDENTIAL or PASS.
bool is_secret_looking(std::string_view name);

common::Result<Plan> plan(const std::unordered_map<std::string, std::string>& env_vars, std::string_view target);

// The plan as printed, every line ended by a line feed.
std::string describe_text(const Plan& plan, std::string_view target, std::string_view workflow, bool dry_run);
// Prints describe_text to standard output.
void describe(const Plan& plan, std::string_view target, std::string_view workflow, bool dry_run);

// `workflow` names the first workflow whose id or whose name equals it exactly.
common::Status apply(const std::filesystem::path& project, const secrets::SecretSource& source, const Plan& plan,
                     std::string_view target, std::string_view workflow);

}  // namespace secrets
