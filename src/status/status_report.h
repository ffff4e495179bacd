// The status report as text lines for the console and as one JSON document
// whose shape is documented for monitoring scripts.
#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup/metrics/backup_metrics_reader.h"
#include "console/log.h"
#include "status/service_status.h"

namespace status {

using backup::metrics::BackupMetrics;
using backup::metrics::BackupMetricsFile;

struct StatusReport {
  std::optional<bool> platform_installed = false;  // none: nothing says
  bool packages_known = true;                      // false: the package database could not be read
  std::vector<ServiceStatus> services;
  BackupMetricsFile backup;
  BackupMetricsFile rehearsal;  // the rehearsal's file, beside the backup's
};

// The shape's version; raised only when a field changes meaning or goes.
inline constexpr int kJsonShapeVersion = 1;

// Keys in the documented order.
nlohmann::ordered_json ToJson(const StatusReport& r);

struct ReportLine {
  console::Level level;
  std::string text;
};
// One line per service (columns aligned), the summary, the last backup.
// `local_time` renders a Unix time for the reader.
std::vector<ReportLine> TextLines(const StatusReport& r,
                                  std::string (*local_time)(int64_t) = nullptr);

// "2026-08-01 03:00:12" in the local time zone.
std::string LocalTime(int64_t unix_seconds);

}  // namespace status
