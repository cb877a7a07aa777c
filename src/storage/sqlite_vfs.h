// The file layer every connection opens its files through: the platform's own, with one
// addition. A connection may have its write-ahead log written 64 KiB at a time rather
// than a page at a time: the library writes each page of a commit to the log as two
// writes of its own (the frame's header and the page), some 450 calls for a run of 3,400
// tests, where the gathered form makes 15.
//
// What is gathered reaches the file before anything can depend on it: before the log is
// synced, read, measured, cut or closed, before a write anywhere but right after it, and
// before a file control reaches it. Other connections see a commit once the log's index
// says so, which the library writes after the commit's frames; where every commit syncs
// the log (synchronous = FULL) that sync comes in between and writes out what was
// gathered. So gathering is only for such a connection; a writer that dies leaves at most
// frames of a commit that never was.
#pragma once

#include <sqlite3.h>

namespace storage {

// The name to open a connection's files by; null when the layer could not be registered
// (a connection then opens through the platform's own and nothing is gathered).
const char* gathering_vfs_name();

// Turns on gathering for the log of the connection's main database; returns SQLITE_OK,
// or SQLITE_NOTFOUND when the connection was not opened through the layer.
int gather_log_writes(sqlite3* db);

}  // namespace storage
