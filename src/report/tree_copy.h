// Copying a folder tree, for report folders that move into a run folder.
//
// copy_tree creates the destination with its missing parents, then copies every entry of
// the source in listing order: a folder recursively into the folder of the same name, any
// other entry as a plain file copy that creates or replaces the destination file (a link
// to a file is copied as that file's content; a link to a folder fails the copy). It stops
// at the first file-system error and returns it, leaving what was copied until then; a
// missing source is such an error, after the destination was created. Safe from any
// thread as long as no two calls write the same destination.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tree_copy {

common::Status copy_tree(const std::filesystem::path& source,
                         const std::filesystem::path& destination);

}  // namespace tree_copy
