// A look at the free space of the staging and archive file systems before a
// backup writes anything. Only ever a warning: the figure it compares with is
// an estimate, and compressed dumps are usually far smaller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace backup {

struct SpacePlace {
  std::string role;  // what the backup puts there: "archive", "staging directory"
  std::string dir;
  uint64_t available = 0;
  uint64_t device = 0;
};

// One warning text per file system whose room is below `need`; places on
// the same file system share one line naming both roles.
std::vector<std::string> SpaceShortfalls(uint64_t need, const std::vector<SpacePlace>& places);

// Estimates the size of the databases about to be dumped and warns where
// room looks short: the staging directory, and each local archive path
// (none when the archive goes only to an object store). Failures to estimate
// are logged as info, never fatal. Returns the estimate, 0 when unknown.
uint64_t WarnIfSpaceShort(const std::vector<std::string>& archive_paths, bool include_postgres,
                          bool include_mongo);

// Where a restore's side databases will be loaded: the directory of a live
// database's tablespace (the data directory for the default one) and what
// that database takes on disk, the estimate of its side copy.
struct SidePlace {
  std::string dir;
  uint64_t need = 0;
  uint64_t available = 0;
  uint64_t device = 0;
};
// One warning per file system whose room is below the sum of what its side
// copies need; the first directory seen on it names it.
std::vector<std::string> SideSpaceShortfalls(const std::vector<SidePlace>& places);
// Before a restore loads `dbs`: warns where their side copies may not fit
// beside the live databases. Never fatal; failures to estimate are info.
void WarnIfSideSpaceShort(const std::vector<std::string>& dbs);

}  // namespace backup
