// What an update run will do: which platform packages to upgrade, which base
// services to install for the first time, and carrying that out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalog/oxa_manager.h"
#include "console/log.h"
#include "core/error.h"
#include "packages/package.h"

namespace update {

struct ServiceUpdateInfo {
  catalog::ServicePtr Service;
  std::string OldVersion;
  std::string NewVersion;
};

struct UpdatePlan {
  std::vector<ServiceUpdateInfo> ToUpgrade;
  catalog::ServiceList ToInstall;
  int UpToDate = 0;

  bool HasWork() const { return !ToUpgrade.empty() || !ToInstall.empty(); }
  // The lines LogSummary writes, with their levels.
  std::vector<std::pair<console::Level, std::string>> SummaryLines() const;
  void LogSummary() const;
};

// The installed and candidate version of one package; APT in production.
using VersionQuery = std::function<core::Result<packages::VersionInfo>(const std::string&)>;

core::Result<UpdatePlan> BuildUpdatePlan(const catalog::OxaManager& tm, const VersionQuery& query);
core::Result<UpdatePlan> BuildUpdatePlan(const catalog::OxaManager& tm);

core::Result<void> ExecuteUpdates(catalog::OxaManager& tm, const UpdatePlan& plan);

}  // namespace update
