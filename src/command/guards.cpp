/*
 * Runs a command's preconditions in a fixed order, root, then installed platform, then lock, and
 * returns the first failure as the command's error.
 */
#include "command/guards.h"

#include <unistd.h>

#include "packages/package_query.h"

namespace command {

core::Result<void> checkRunningAsRoot() {
  if (::geteuid() != 0) return core::Fail("this command must be run as root or with sudo");
  return {};
}

core::Result<host::FileLock> AcquireLock() {
  return host::TryLockFile(kLockFile);
}

bool IsAlreadyInstalled(const catalog::OxaManager&) {
  // One package with status exactly "installed" under either pattern is enough.
  for (const char* pattern : {"manager-balo*", "gateway-balo*"}) {
    auto found = packages::Search(pattern);
    if (!found) continue;  // a failed query makes the platform look not installed
    for (const auto& p : *found)
      if (p.Status == "installed") return true;
  }
  return false;
}

core::Result<host::FileLock> StandardGuards(const catalog::OxaManager& tm,
                                            const char* not_installed_msg) {
  if (auto r = checkRunningAsRoot(); !r) return std::unexpected(r.error());
  if (!IsAlreadyInstalled(tm)) return core::Fail(not_installed_msg);
  // Taken last, so a run that fails a check never touches the lock file.
  return AcquireLock();
}

}  // namespace command
