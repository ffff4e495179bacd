// Keeps the MongoDB packages at their candidate versions, repairing a broken
// install with APT's fix-broken mode only when that would remove nothing but
// MongoDB packages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/process.h"
#include "packages/package.h"

namespace packages {

inline const std::vector<std::string> kMongoDBPackages = {"mongodb-org", "mongodb-org-server",
                                                          "mongodb-org-shell", "mongodb-org-mongos",
                                                          "mongodb-org-tools"};
inline constexpr const char* kMongoServerPackage = "mongodb-org-server";
inline constexpr const char* kMongodUnit = "mongod.service";

// How long the server gets to come back after its package was upgraded.
struct MongodWait {
  int attempts = 60;
  std::chrono::milliseconds pause{1000};
  std::chrono::seconds question_limit{5};
};

// The installed MongoDB packages whose candidate differs, in set order.
core::Result<std::vector<VersionInfo>> GetMongoDBUpgradeInfo();
core::Result<void> EnsureMongoDBUpgraded(const MongodWait& wait = {});

host::Outcome installMongoDB(const std::vector<std::string>& names);
// The packages a fix-broken run would remove, from its dry-run output.
std::vector<std::string> parseRemovals(std::string_view dry_run_output);
bool IsMongoDBPackageName(std::string_view name);
core::Result<std::vector<std::string>> fixBrokenRemovals();
core::Result<void> FixBrokenInstall();
core::Result<void> waitForMongod(const MongodWait& wait = {});

// "NAME (installed A, candidate B), ..."
std::string describePending(const std::vector<VersionInfo>& pending);

}  // namespace packages
