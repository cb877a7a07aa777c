// The rules a project's pre-run script must follow. The script is one command line that
// runs in the project before a step's tests (code generation such as "npx bddgen"); it is
// never handed to a shell: a small quoting tokenizer splits it into words, and it must
// take one of a few forms, each naming a tool installed inside the project itself.
//
// Node projects (any runtime but "python"): `npx <bin> ...` with <bin> in the project's
// node_modules/.bin, or `npm run <script> ...` with <script> declared in package.json
// (run with bun when the project's package manager is bun). Python projects:
// `python -m <module> ...` with <module> installed in the project's virtual environment
// (run by that environment's python), or a program of that environment; installing
// packages (pip, easy_install, `python -m pip`, `python -m ensurepip`) is refused. Shell
// operators are refused anywhere in the text, quotes included.
//
// `validate_form` checks the text alone; `validate_for_save` adds what can be checked in
// the project as installed now; `resolve` checks everything before a run and gives the
// program to start. Refusals are messages for the user. Nothing here writes; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/settings_words.h"

namespace adapters {

inline constexpr std::string_view kShellOperators =
    "Pre-script may not contain shell operators (; & | $ ` ( ) { } < > % ).";
inline constexpr std::string_view kUnparsable = "Pre-script could not be parsed (check the quotes).";
inline constexpr std::string_view kOnlyNpmRun = "Only `npm run <script>` is allowed (not install / ci / exec).";
inline constexpr std::string_view kNodeForms =
    "Node pre-scripts must be `npx <bin>` or `npm run <script>`, and the tool must be installed in the "
    "project.";
inline constexpr std::string_view kNoPip = "Installing packages (pip) is not allowed in a pre-script.";
inline constexpr std::string_view kOnlyPythonM = "Only `python -m <module> \u2026` is allowed for the interpreter.";
inline constexpr std::string_view kNoPipModule =
    "Installing packages (pip / ensurepip) is not allowed in a pre-script.";
inline constexpr std::string_view kEmpty = "Pre-script is empty.";

// The program to start (a tool inside the project, or the package manager's bare name)
// and its arguments; the caller runs it in the project folder.
struct PreScriptSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Words split at Unicode white space outside quotes; a quote (" or ') opens and closes
// without being kept, the other quote is ordinary inside it, and there are no escapes.
// Nothing when either quote character occurs an odd number of times in the whole text.
std::optional<std::vector<std::string>> tokenize(std::string_view text);

std::optional<std::string> validate_form(std::string_view script, config::Runtime runtime);
std::optional<std::string> validate_for_save(const std::filesystem::path& project, config::Runtime runtime,
                                             std::string_view script);
// With a config file given, an npx tool whose arguments hold neither "--config" nor one
// beginning with "--config=" gets "--config" and the file appended.
common::Result<PreScriptSpec, std::string> resolve(const std::filesystem::path& project, config::Runtime runtime,
                                                   std::string_view script, const std::optional<std::string>& config);

// "bun" when the project's package manager is exactly "bun", else "npm".
std::string npm_program(const std::filesystem::path& project);
// Whether package.json's top-level "scripts" object has that member as a JSON string.
bool package_json_has_script(const std::filesystem::path& project, std::string_view name);

}  // namespace adapters
