// The keeper process of child groups (see executor/child_groups.h for its part).
//
// Started afresh from this program's own file under the name "ombrix-keeper" (spawned,
// so that the server's memory is never copied), and forked from that first process, which
// ends at once: nobody's child here to reap, in a group of its own. A process list and
// `pidof ombrix` tell it from the server: its command line is
// "ombrix-keeper <server pid>". It holds one end of a socket whose other end only the
// server holds, and nothing else: no copy of the server's memory, descriptors or
// environment. The server sends it the mark of its children's environments (a message
// that is not four bytes long), then a 32-bit signed number per group: the leader's id
// when the group starts, the id negated when it is released. At end-of-file (the server
// has ended, however) the keeper sends SIGKILL to every group still registered, ends
// every process of this user that holds the mark (executor/marked_processes.h), and exits.
//
// Any program that links this file can serve as the keeper: the program's start hands
// over to the keeper before anything else runs when it was started as one.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace executor {

// The keeper's name: its process name and the first word of its command line.
inline constexpr char kKeeperName[] = "ombrix-keeper";

// Starts a keeper, hands it `mark_entry` ("NAME=value", at most kMaxMarkEntry bytes; empty:
// none) and answers this process's end of its socket once the keeper has reported.
// Any thread may call it: the process it starts runs nothing of this one's before the exec
// (and, where the program's file cannot be started, only async-signal-safe calls in the
// forked copy).
common::Result<common::Fd> start_keeper(std::string_view mark_entry);

}  // namespace executor
