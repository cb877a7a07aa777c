// The start-up routine: reads the options, prepares the instance state in the working
// directory (the state root) and hands over to exactly one process mode: the offline
// pack check, the clone command, the secrets import, the storage migration, serving
// (after the first-run setup wizard when the instance has no user), or a
// test run in the terminal. When several mode options are given the first in that order
// wins.
//
// The order of the steps is fixed: the pack check needs nothing; the state root and the
// folder-layout migration come before any settings are read; the keystore is loaded
// before the clone command (a clone may need the instance SSH key) and before every
// other mode; TLS is set up only for serving; administrators are migrated only before
// serving and the terminal run. The git transport policy (OMBRIX_GIT_ALLOW_PROTOCOL, a
// colon-separated list such as "file:https") is read once, first.
#pragma once

#include <string_view>

#include "cli/cli.h"
#include "common/error.h"
#include "net/async.h"
#include "net/runtime_fwd.h"

namespace cli {

// The process's entry: parses the arguments, runs start-up on a new runtime and answers
// the exit status. Errors that end start-up are printed as "Error: ..." (status 1).
int main(int argc, const char* const* argv);

// The routine itself on `runtime`: the exit status of the mode, or the error that ends
// start-up.
net::Async<common::Result<int>> run(net::Runtime& runtime, Cli cli);

}  // namespace cli
