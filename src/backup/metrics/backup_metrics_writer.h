// Writes the backup metrics file at the end of every backup run, for the
// node exporter's textfile collector (and `status`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace backup::metrics {

// Where a run's archive goes.
struct Destination {
  std::string kind;   // "local" or "s3"
  std::string place;  // the directory or the bucket
};

// What one run leaves in the file.
struct RunRecord {
  int64_t attempt = 0;                  // Unix seconds, when the run started
  std::optional<int64_t> last_success;  // Unix seconds; none: no success known
  bool ok = false;
  double duration_seconds = 0;
  uint64_t size_bytes = 0;                               // of the archive written; 0 when none was
  bool postgres = false, mongo = false, tokens = false;  // parts in that archive
  std::vector<Destination> destinations;                 // each reached if ok
};

// The Prometheus text format: each gauge with its HELP and TYPE lines. A
// last success that is not known is left out altogether (no sample at 0,
// which would read as 1970).
std::string RenderBackupMetrics(const RunRecord& r);

// The file a run writes: `option` when given, else the default when its
// directory exists (the node exporter is installed), else none.
std::optional<std::string> MetricsPathFor(const std::string& option);

// Why the named file could not be written at all ("" when it can be tried).
// Checked when the path is put into the schedule, so a typo shows then and not
// as metrics that never appear.
std::string MetricsPathProblem(const std::string& path);

// What the run that is under way will leave behind: created when it starts,
// written once when it ends.
struct ArchiveFacts {
  uint64_t size_bytes = 0;
  bool postgres = false, mongo = false, tokens = false;
};
class RunMetrics {
 public:
  explicit RunMetrics(std::optional<std::string> path);
  // A failed run keeps the last success of the file it replaces. Atomic: the
  // file is whole, old or new. A file that cannot be written costs a warning,
  // not the backup. Safe to call from the interrupt clean-up; only the first
  // call writes.
  void Succeeded(const ArchiveFacts& facts);
  void Failed();
  // Where the run sends its archive; set before the clean-up is armed.
  void SetDestinations(std::vector<Destination> d) { destinations_ = std::move(d); }
  const std::optional<std::string>& path() const { return path_; }

 private:
  void Write(bool ok, const ArchiveFacts& facts);

  std::optional<std::string> path_;
  std::vector<Destination> destinations_;
  int64_t attempt_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> written_{false};
};

}  // namespace backup::metrics
