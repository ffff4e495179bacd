// A depth-first walk of a directory tree in a fixed order: each directory's
// entries sorted by name in byte order, a directory before its contents.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace backup::archive {

// Calls `visit` with each path below `root` (not `root` itself) and its
// path relative to `root` ("a", "a/b"). Symbolic links are reported, not
// followed. A directory that cannot be read ends the walk with its error;
// so does the first error `visit` returns.
core::Result<void> WalkTreeSorted(
    const std::string& root,
    const std::function<core::Result<void>(const std::string& path, const std::string& rel)>&
        visit);

}  // namespace backup::archive
