// Files written from bytes made piece by piece (file_io.h holds the whole-text writes): a
// large text, such as a big run's record, goes to disk as it is made and is never held
// whole; and read piece by piece likewise. Thread-safe, as file_io.h.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/file_io.h"

namespace common {

// `Pieces` is handed a Piece, which it calls with each piece in order, as often as it
// likes; after a failed write the rest are made but not written.
using Piece = std::function<void(std::string_view piece)>;
using Pieces = std::function<void(const Piece& put)>;

// read_file, the bytes handed to `take` in pieces of at most 64 KiB as they are read; the
// same files refused and the same failures (after the pieces read until then).
common::Status read_file_in_pieces(const std::filesystem::path& path, const Piece& take, int* errnum = nullptr);

// write_file, the bytes given in pieces; the same options and failures.
common::Status write_file_in_pieces(const std::filesystem::path& path, const Pieces& pieces,
                                    const WriteOptions& options = {}, int* errnum = nullptr);
// write_temporary, the bytes given in pieces.
common::Result<std::filesystem::path> write_temporary_in_pieces(const std::filesystem::path& path, const Pieces& pieces,
                                                                const WriteOptions& options, int* errnum = nullptr);

}  // namespace common
