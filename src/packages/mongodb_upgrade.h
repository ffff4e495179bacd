// Keeps the MongoDB packages at their candidate versions, repairing a broken
// install with APT's fix-broken mode only when that would remove nothing but
// MongoDB packages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/process.h"
#include "packages/package.h"
#include "packages/removal_guard.h"

namespace packages {

inline const std::vector<std::string> kMongoDBPackages = {"mongodb-org", "mongodb-org-server",
                                                          "mongodb-org-shell", "mongodb-org-mongos",
                                                          "mongodb-org-tools"};
inline constexpr const char* kMongoServerPackage = "mongodb-org-server";

// The installed MongoDB packages whose candidate differs, in set order. A
// held package is the operator's decision to keep its version: it is left
// out, and listed in *held when given.
core::Result<std::vector<VersionInfo>> GetMongoDBUpgradeInfo(
    std::vector<VersionInfo>* held = nullptr);
// Every apt-get run goes through GUARD: it removes only what the operator saw.
// When the server package was upgraded, `wait_for_server` must see the server
// back (the caller knows how to ask the service manager).
core::Result<void> EnsureMongoDBUpgraded(const RemovalGuard& guard,
                                         const std::function<core::Result<void>()>& wait_for_server);

// The arguments of the fix-broken run, without the dpkg options.
inline const std::vector<std::string> kFixBrokenArgs = {"-f", "install", "-y"};

// The packages a fix-broken run would remove or purge, from its dry-run output.
std::vector<std::string> parseRemovals(std::string_view dry_run_output);
bool IsMongoDBPackageName(std::string_view name);
core::Result<std::vector<std::string>> fixBrokenRemovals();
core::Result<void> FixBrokenInstall(const RemovalGuard& guard);

// "NAME (installed A, candidate B), ..."
std::string describePending(const std::vector<VersionInfo>& pending);

}  // namespace packages
