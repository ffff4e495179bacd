// Finishing packages dpkg left half-way: a maintainer script failed, or dpkg
// was stopped before it configured them.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "packages/dpkg_state.h"
#include "packages/removal_guard.h"

namespace packages {

// apt-get arguments that install NAMES again at their version.
std::vector<std::string> ReinstallArgs(const std::vector<std::string>& names);

// Configures the unfinished packages with dpkg --configure and installs again
// those dpkg cannot configure (through GUARD); then none of them may be left
// unfinished.
core::Result<void> FinishInstalls(const std::vector<DpkgState>& unfinished,
                                  const RemovalGuard& guard);

// An error naming every package of NAMES that dpkg has not finished.
core::Result<void> CheckFinished(const std::vector<std::string>& names);

}  // namespace packages
