// The run storage interface declared ahead, for headers that only pass it by reference
// (the whole interface is storage/run_storage.h).
#pragma once

namespace storage {
class RunStorage;
}  // namespace storage
