// The guards every command runs first: root, installed, instance lock.
#pragma once

#include "catalog/oxa_manager.h"
#include "core/error.h"
#include "host/lock.h"

namespace command {

inline constexpr const char* kLockFile = "/var/run/oxa_ctl.lock";
inline constexpr const char* kNotInstalledMsg = "OXA is not installed. Use 'install' command first";

core::Result<void> checkRunningAsRoot();
core::Result<host::FileLock> AcquireLock();
inline void ReleaseLock(host::FileLock& lock) {
  lock.Release();
}
bool IsAlreadyInstalled(const catalog::OxaManager& tm);

// root; installed (else `not_installed_msg`); lock. The common sequence.
core::Result<host::FileLock> StandardGuards(const catalog::OxaManager& tm,
                                            const char* not_installed_msg = kNotInstalledMsg);

}  // namespace command
