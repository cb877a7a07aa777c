// Crash-safe writing of a JSON record: a reader sees either the old or the new content.
//
// The record is written pretty (two-space indentation) into a temporary file beside the
// target (permission bits of the existing target, or 0600), synced, an existing target is
// copied to "<target>.bak" (a failed copy is ignored), the temporary file is renamed over
// the target and the folder is synced. Missing parent folders are created. On a failed
// write, sync or rename the temporary file is removed and the target is left unchanged.
// Safe from any thread; two writers of one target must be serialised by the caller.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "common/json.h"

namespace atomic_write {

common::Status write_json_atomic(const std::filesystem::path& target, const common::Json& record);

}  // namespace atomic_write
