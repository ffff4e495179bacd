// Reads the backup metrics file back: the gauges of the last backup run, from
// the Prometheus text format that the backup writes for the node exporter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backup::metrics {

// Where the last run sent its archive, and whether it got there.
struct DestinationState {
  std::string kind;   // "local" or "s3"
  std::string place;  // the directory or the bucket
  bool ok = false;
};

struct BackupMetrics {
  std::optional<int64_t> last_attempt;         // Unix seconds
  std::optional<int64_t> last_success;         // Unix seconds
  std::optional<bool> last_ok;                 // result of the last attempt
  std::vector<DestinationState> destinations;  // none in files of older versions
  std::optional<int64_t> archive_created;      // rehearsals: the archive they proved
};

// The gauges a run's file names; the backup's and the rehearsal's differ.
struct GaugeNames {
  std::string_view attempt, success, result;
  std::string_view archive_created = {};  // empty: not read
};
extern const GaugeNames kBackupGauges;

// The unlabelled samples of the gauges that `status` shows and the
// destination samples; everything
// else (comments, other metrics, labelled samples, lines it cannot read) is
// passed over. A value that is not a finite non-negative time, or a result
// other than 0 or 1, stays unknown; the first sample of a name counts.
BackupMetrics parseBackupMetrics(std::string_view text, const GaugeNames& names = kBackupGauges);

struct BackupMetricsFile {
  enum class State { kRead, kMissing, kUnreadable };
  std::string path;
  State state = State::kMissing;
  std::string error;  // why it could not be read
  BackupMetrics metrics;
};

// A missing file means no backup has reported yet: unknown, not an error.
BackupMetricsFile ReadBackupMetrics(const std::string& path,
                                    const GaugeNames& names = kBackupGauges);

}  // namespace backup::metrics
