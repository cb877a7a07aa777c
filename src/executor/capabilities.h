// Tool availability probes: whether this machine has the outside command-line tools that
// some features need (Java and the Allure command line for Allure reports, git for git
// sync, ssh-keygen for the instance SSH key, bun for Bun projects).
//
// Each tool is probed once per process, on first use, by running it with one harmless
// argument, standard input on the null device and its output discarded; the answer is
// kept for the life of the process (installing a tool later changes nothing until a
// restart). A tool that has not exited after kProbeLimit is killed with its process group
// and counts as missing, so a hung tool holds its first callers for about ten seconds and
// nobody after them. Concurrent first callers wait for the one probe; later callers read
// the kept answer. The first call blocks: asynchronous callers run it on the blocking
// pool (net::on_blocking_pool). Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/process.h"

namespace executor {

inline constexpr std::chrono::seconds kProbeLimit{10};

// One run of a probe: whether the program could be started, and its exit (none when it
// was killed at the limit or could not be started).
struct ProbeRun {
  bool started = false;
  std::optional<executor::ExitStatus> status;
};

// Runs the program (looked up on PATH, no shell) with the one argument in the server's
// working directory. Never cached.
ProbeRun run_probe(std::string_view program, std::string_view arg, std::chrono::nanoseconds limit = kProbeLimit);

// True when the program started and exited with status 0 within kProbeLimit. Never cached.
bool probe(std::string_view program, std::string_view arg);

bool is_bun_available();         // bun --version exits with 0
bool is_git_available();         // git --version exits with 0
bool is_java_available();        // java -version exits with 0
bool is_allure_available();      // allure --version exits with 0
bool is_ssh_keygen_available();  // ssh-keygen -? starts and exits, whatever its status

// The refusals of a feature whose tool is missing.
inline constexpr std::string_view kGitMissing = "Git is not installed on the server.";
inline constexpr std::string_view kSshKeygenMissing = "ssh-keygen is not available on the server.";

// What an Allure report needs and the machine lacks: "java", then "allure"; empty when
// both are there.
std::vector<std::string> allure_missing();

}  // namespace executor
