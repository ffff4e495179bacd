// How much room a file system has left, for warnings before big writes.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace host {

struct DiskSpace {
  uint64_t available = 0;  // bytes an unprivileged writer may still use
  uint64_t device = 0;     // tells apart two directories on one file system
};

// The file system holding `path` (which must exist).
core::Result<DiskSpace> SpaceOf(const std::string& path);

// `path` if it exists, else its nearest existing ancestor ("/" at worst; "."
// for a relative path none of whose parents exist).
std::string NearestExisting(const std::string& path);

}  // namespace host
