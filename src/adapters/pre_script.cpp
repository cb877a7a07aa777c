/*
 * Turns a pre-run script line into a program and its arguments, or into a message that refuses it.
 * validate_form looks at the text alone and runs first in both other checks, which index the words
 * without testing their number because it has done so. resolve then ties the first words to a tool
 * of the project, and validate_for_save reuses it once the project has its dependencies folder.
 * Python and Node lines take separate branches throughout.
 */
#include "adapters/pre_script.h"

#include "adapters/python.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/json_read.h"
#include "common/unicode_space.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"

namespace adapters {
namespace {

constexpr std::string_view kNpxNeedsBin = "`npx` needs a binary name, e.g. `npx bddgen`.";
constexpr std::string_view kNoVenv =
    "This Python project has no virtualenv (.venv/venv). A pre-script may only run tools installed in "
    "the project's venv.";
constexpr std::string_view kBareName = "Pre-script tool must be a bare name, not a path.";

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Line breaks count as operators too, so a script is one line.
constexpr std::string_view kOperatorChars = ";&|$`(){}<>%\n\r";

// `name` followed by nothing but digits and dots ("pip3", "python3.11").
bool is_versioned(std::string_view word, std::string_view name) {
  // The bare name passes as well, since nothing is left to check: "python" and "python3.11" match,
  // "python-config" does not.
  if (!word.starts_with(name)) return false;
  for (const char c : word.substr(name.size())) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

bool is_pip(std::string_view word) { return is_versioned(word, "pip") || word == "easy_install"; }
bool is_interpreter(std::string_view word) { return is_versioned(word, "python"); }
bool is_path(std::string_view word) {
  return word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos;
}

std::string quoted_message(std::string_view before, std::string_view value, std::string_view after) {
  return std::string(before) + std::string(value) + std::string(after);
}

std::string no_npm_script(std::string_view name) {
  return quoted_message("package.json has no script named '", name, "'.");
}

std::optional<fs::path> venv_python(const fs::path& project) {
  // The name "python" goes first; "python3" serves an environment that has only that one.
  if (auto python = adapters::venv_bin(project, "python")) return python;
  return adapters::venv_bin(project, "python3");
}

Words tail(const Words& words, std::size_t from) {
  // A start past the end gives an empty list, so callers need not check the length.
  return from < words.size() ? Words(words.begin() + static_cast<std::ptrdiff_t>(from), words.end()) : Words();
}

}  // namespace

std::optional<Words> tokenize(std::string_view text) {
  std::size_t doubles = 0, singles = 0;
  // Counted without regard to nesting, so `"it's"` is refused: its one single quote is odd even
  // though it stands inside double quotes.
  for (const char c : text) {
    if (c == '"') ++doubles;
    if (c == '\'') ++singles;
  }
  if (doubles % 2 != 0 || singles % 2 != 0) return std::nullopt;

  Words words;
  std::string word;
  char quote = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Moves `pos` past one character, which is why the loop has no step of its own. The bytes from
    // `start` to `pos` are then copied as they were, so multi-byte characters stay whole.
    const char32_t cp = common::next_code_point(text, pos);
    if (quote != 0) {
      if (cp == static_cast<unsigned char>(quote)) {
        quote = 0;
      } else {
        word.append(text.substr(start, pos - start));
      }
    } else if (cp == '"' || cp == '\'') {
      // Opening a quote does not end the word: `a"b c"d` is the single word `ab cd`.
      quote = static_cast<char>(cp);
    } else if (common::unicode::is_white_space(cp)) {
      // Empty words are dropped, so runs of spaces add nothing, and neither does a bare `""`.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::string> validate_form(std::string_view script, config::Runtime runtime) {
  const std::string_view trimmed = common::js_trim(script);
  // A blank script is acceptable here, meaning none is set; resolve refuses it itself with kEmpty.
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.find_first_of(kOperatorChars) != std::string_view::npos) return std::string(kShellOperators);
  const auto words = tokenize(trimmed);
  // Text made only of empty quotes, such as `''`, has no words and ends here.
  if (!words || words->empty()) return std::string(kUnparsable);
  const std::string& first = words->front();

  if (runtime != config::Runtime::kPython) {
    if (first == "npx") {
      if (words->size() < 2) return std::string(kNpxNeedsBin);
      return std::nullopt;
    }
    if (first == "npm") {
      // Three words are the least that names a script: `npm run gen` passes, `npm run` does not.
      // resolve relies on this when it reads the third word.
      if (words->size() < 3 || (*words)[1] != "run") return std::string(kOnlyNpmRun);
      return std::nullopt;
    }
    return std::string(kNodeForms);
  }

  if (is_pip(first)) return std::string(kNoPip);
  if (is_interpreter(first)) {
    // Guarantees a third word, the module, which is read just below and again in resolve.
    if (words->size() < 3 || (*words)[1] != "-m") return std::string(kOnlyPythonM);
    const std::string_view module = (*words)[2];
    // Only the part before the first dot is compared, so `pip._internal` is refused like `pip`.
    const std::string_view top = module.substr(0, module.find('.'));
    if (top == "pip" || top == "ensurepip") return std::string(kNoPipModule);
  }
  return std::nullopt;
}

std::optional<std::string> validate_for_save(const fs::path& project, config::Runtime runtime,
                                             std::string_view script) {
  if (auto refused = validate_form(script, runtime)) return refused;
  const auto words = tokenize(common::js_trim(script));
  // Only a blank script gets here without words, and it may be saved.
  if (!words || words->empty()) return std::nullopt;

  const auto resolved_message = [&]() -> std::optional<std::string> {
    // No config is passed, since only the verdict matters and the resolved program is thrown away.
    auto resolved = resolve(project, runtime, script, std::nullopt);
    if (resolved.ok()) return std::nullopt;
    return std::move(resolved).error();
  };
  if (runtime != config::Runtime::kPython) {
    if (words->front() == "npm") {
      // Needs package.json alone, so it is checked even before the dependencies are installed.
      if (package_json_has_script(project, (*words)[2])) return std::nullopt;
      return no_npm_script((*words)[2]);
    }
    // Before the first install no tool can be found, so the script is accepted on its form;
    // resolve looks for the tool when it is to run.
    if (!common::exists(project / "node_modules")) return std::nullopt;
    return resolved_message();
  }
  // The same allowance for a Python project whose virtual environment does not exist yet.
  if (!venv_python(project)) return std::nullopt;
  return resolved_message();
}

common::Result<PreScriptSpec, std::string> resolve(const fs::path& project, config::Runtime runtime,
                                                   std::string_view script, const std::optional<std::string>& config) {
  // Must come first: the second and third words are read below on the strength of this check.
  if (auto refused = validate_form(script, runtime)) return std::move(*refused);
  const auto words = tokenize(common::js_trim(script));
  if (!words) return std::string(kUnparsable);
  if (words->empty()) return std::string(kEmpty);
  const std::string& first = words->front();

  if (runtime == config::Runtime::kPython) {
    const auto interpreter = venv_python(project);
    if (!interpreter) return std::string(kNoVenv);
    if (is_interpreter(first)) {
      const std::string& module = (*words)[2];
      if (!adapters::venv_has_module(project, module)) {
        return quoted_message("Module '", module, "' is not installed in this project's virtualenv.");
      }
      // The word typed for the interpreter is replaced by the environment's own, and the rest is
      // kept from "-m" on.
      return PreScriptSpec{*interpreter, tail(*words, 1)};
    }
    // Joining an absolute path to a folder would replace the folder, and ".." would climb out of
    // it, so separators are refused before the lookup.
    if (is_path(first)) return std::string(kBareName);
    const auto program = adapters::venv_bin(project, first);
    if (!program) return quoted_message("'", first, "' is not installed in this project's virtualenv (.venv/bin).");
    return PreScriptSpec{*program, tail(*words, 1)};
  }

  if (first == "npm") {
    const std::string& name = (*words)[2];
    if (!package_json_has_script(project, name)) return no_npm_script(name);
    // Keeps "run" as the first argument: `npm run gen` becomes the program npm or bun with `run
    // gen`.
    return PreScriptSpec{npm_program(project), tail(*words, 1)};
  }
  // validate_form admits only npx beside npm here.
  const std::string& bin = (*words)[1];
  const fs::path program = project / "node_modules" / ".bin" / bin;
  // The separator test keeps a name such as `../../tool` from leading out of .bin.
  if (is_path(bin) || !common::exists(program)) {
    return quoted_message("'", bin,
                          "' is not installed in this project (node_modules/.bin). Install the project's "
                          "dependencies first.");
  }
  // Drops both "npx" and the tool's name, because the tool is started directly and npx is not
  // involved.
  PreScriptSpec spec{program, tail(*words, 2)};
  // With the config `a.config.ts`, `npx bddgen` gets `--config a.config.ts`, while `npx bddgen
  // --config=b.ts` stays as typed.
  if (config) {
    bool named = false;
    for (const auto& a : spec.args) {
      if (a == "--config" || a.rfind("--config=", 0) == 0) named = true;
    }
    if (!named) {
      spec.args.emplace_back("--config");
      spec.args.push_back(*config);
    }
  }
  return spec;
}

std::string npm_program(const fs::path& project) {
  return config::settings().load_velmora(project).project_settings.package_manager == "bun" ? "bun" : "npm";
}

bool package_json_has_script(const fs::path& project, std::string_view name) {
  auto bytes = common::read_file(project / "package.json");
  // A file that cannot be read or parsed counts as having no scripts, so the caller reports the
  // script as missing.
  if (!bytes.ok()) return false;
  auto doc = common::parse(*bytes);
  if (!doc.ok() || !doc->is_object()) return false;
  const auto scripts = doc->find("scripts");
  if (scripts == doc->end() || !scripts->is_object()) return false;
  const auto script = scripts->find(std::string(name));
  return script != scripts->end() && script->is_string();
}

}  // namespace adapters
