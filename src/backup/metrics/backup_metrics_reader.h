// Reads the backup metrics file back: the gauges of the last backup run, from
// the Prometheus text format that the backup writes for the node exporter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backup::metrics {

struct BackupMetrics {
  std::optional<int64_t> last_attempt;  // Unix seconds
  std::optional<int64_t> last_success;  // Unix seconds
  std::optional<bool> last_ok;          // result of the last attempt
};

// Only the unlabelled samples of the gauges that `status` shows; everything
// else (comments, other metrics, labelled samples, lines it cannot read) is
// passed over. A value that is not a finite non-negative time, or a result
// other than 0 or 1, stays unknown; the first sample of a name counts.
BackupMetrics parseBackupMetrics(std::string_view text);

struct BackupMetricsFile {
  enum class State { kRead, kMissing, kUnreadable };
  std::string path;
  State state = State::kMissing;
  std::string error;  // why it could not be read
  BackupMetrics metrics;
};

// A missing file means no backup has reported yet: unknown, not an error.
BackupMetricsFile ReadBackupMetrics(const std::string& path);

}  // namespace backup::metrics
