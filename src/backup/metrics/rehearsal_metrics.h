// The rehearsal's metrics file, beside the backup's: when a restore was last
// proven, of which archive, and how it went. Written like the backup's (same
// directory, same atomic write), read back by `status`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backup/metrics/backup_metrics_reader.h"

namespace backup::metrics {

inline constexpr std::string_view kRehearsalDefaultFile =
    "/var/lib/prometheus/node-exporter/oxa_ctl_rehearse.prom";

inline constexpr std::string_view kRehearsalLastAttempt =
    "oxa_ctl_rehearsal_last_attempt_timestamp_seconds";
inline constexpr std::string_view kRehearsalLastSuccess =
    "oxa_ctl_rehearsal_last_success_timestamp_seconds";
inline constexpr std::string_view kRehearsalLastResult = "oxa_ctl_rehearsal_last_result";
inline constexpr std::string_view kRehearsalDuration = "oxa_ctl_rehearsal_duration_seconds";
inline constexpr std::string_view kRehearsalArchiveCreated =
    "oxa_ctl_rehearsal_archive_created_timestamp_seconds";
inline constexpr std::string_view kRehearsalRowsCompared = "oxa_ctl_rehearsal_rows_compared";

extern const GaugeNames kRehearsalGauges;

struct RehearsalRecord {
  int64_t attempt = 0;                  // Unix seconds
  std::optional<int64_t> last_success;  // none: no success known
  bool ok = false;
  double duration_seconds = 0;
  std::optional<int64_t> archive_created;  // of the last passing rehearsal; none: not known
  uint64_t rows_compared = 0;
};

std::string RenderRehearsalMetrics(const RehearsalRecord& r);

// A manifest's created_at (RFC 3339 with Z or a numeric offset) in Unix
// seconds; none when it is not that.
std::optional<int64_t> ParseCreatedAt(std::string_view text);

// The file a rehearsal writes: `option` when given, else the default when the
// collector's directory exists, else none.
std::optional<std::string> RehearsalMetricsPathFor(const std::string& option);

// The rehearsal's file in the directory of the backup's `backup_file`.
std::string RehearsalMetricsBeside(const std::string& backup_file);

// What the rehearsal under way will leave behind; written once, when it ends
// or is interrupted.
class RehearsalRun {
 public:
  explicit RehearsalRun(std::optional<std::string> path);
  void SetArchiveCreated(std::optional<int64_t> t) { archive_created_ = t; }
  void Succeeded(uint64_t rows_compared);
  void Failed(uint64_t rows_compared = 0);

 private:
  void Write(bool ok, uint64_t rows);

  std::optional<std::string> path_;
  int64_t attempt_;
  std::chrono::steady_clock::time_point started_;
  std::optional<int64_t> archive_created_;
  std::atomic<bool> written_{false};
};

}  // namespace backup::metrics
