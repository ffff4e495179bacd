/*
 * Records how one backup run ended and replaces the metrics file with it. RunMetrics takes the
 * start times when constructed; Succeeded or Failed then reaches Write, which fills a RunRecord,
 * renders it and swaps the file in atomically. After a failure the old file is first read back for
 * its last success, and without a path nothing is written.
 */
#include "backup/metrics/backup_metrics_writer.h"

#include <fmt/format.h>

#include <filesystem>

#include "backup/metrics/backup_metrics_names.h"
#include "backup/metrics/backup_metrics_reader.h"
#include "console/log.h"
#include "host/atomic_file.h"
#include "host/files.h"

namespace backup::metrics {
namespace {

void Gauge(std::string& out, std::string_view name, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

// A label value as the text format wants it: backslash, quote and line
// feed escaped.
std::string LabelValue(std::string_view v) {
  // Goes character by character, so an added backslash is not escaped again; Label in the reader
  // undoes this. C:\x becomes C:\\x.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"')
      out += {'\\', c};
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string RenderBackupMetrics(const RunRecord& r) {
  std::string out;
  Gauge(out, kLastAttemptTimestamp, "Start of the last oxa_ctl backup run, in Unix seconds.");
  out += fmt::format("{} {}\n", kLastAttemptTimestamp, r.attempt);
  if (r.last_success) {
    Gauge(out, kLastSuccessTimestamp,
          "Start of the last oxa_ctl backup run that succeeded, in Unix seconds.");
    out += fmt::format("{} {}\n", kLastSuccessTimestamp, *r.last_success);
  }
  Gauge(out, kLastResult, "1 if the last oxa_ctl backup run succeeded, 0 if it failed.");
  out += fmt::format("{} {}\n", kLastResult, r.ok ? 1 : 0);
  Gauge(out, kLastDuration, "Duration of the last oxa_ctl backup run, in seconds.");
  out += fmt::format("{} {:.3f}\n", kLastDuration, r.duration_seconds);
  Gauge(out, kLastSizeBytes,
        "Size of the archive the last oxa_ctl backup run wrote, in bytes (0 when it wrote none).");
  out += fmt::format("{} {}\n", kLastSizeBytes, r.size_bytes);
  Gauge(out, kLastPartIncluded,
        "1 if the archive of the last oxa_ctl backup run holds the part, 0 if not.");
  // One HELP and TYPE pair covers the three samples, which differ in the label value. Doubled
  // braces are fmt's escape for literal ones.
  for (auto [part, in] :
       {std::pair{"postgres", r.postgres}, {"mongo", r.mongo}, {"tokens", r.tokens}})
    out += fmt::format("{}{{{}=\"{}\"}} {}\n", kLastPartIncluded, kPartLabel, part, in ? 1 : 0);
  if (!r.destinations.empty()) {
    Gauge(out, kLastDestinationOk,
          "1 if the archive of the last oxa_ctl backup run reached this destination (kind local "
          "or s3; place the directory or the bucket), 0 if not.");
    for (const auto& d : r.destinations)
      out += fmt::format("{}{{{}=\"{}\",{}=\"{}\"}} {}\n", kLastDestinationOk, kKindLabel,
                         LabelValue(d.kind), kPlaceLabel, LabelValue(d.place), r.ok ? 1 : 0);
  }
  return out;
}

std::optional<std::string> MetricsPathFor(const std::string& option) {
  if (!option.empty()) return option;
  std::error_code ec;
  // An error from the lookup counts as no directory, so the run writes no metrics instead of
  // failing.
  if (std::filesystem::is_directory(std::string(kDefaultDir), ec)) return std::string(kDefaultFile);
  return std::nullopt;
}

std::string MetricsPathProblem(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return "it is a directory";
  auto dir = std::filesystem::path(path).parent_path();
  // A bare name such as x.prom has an empty parent, which is_directory would not accept, though
  // the file would go to the working directory.
  if (dir.empty()) dir = ".";
  if (!std::filesystem::is_directory(dir, ec))
    return fmt::format("directory {} does not exist", dir.string());
  return "";
}

// The wall clock gives the timestamp; the steady clock gives a duration that setting the system
// time cannot distort.
RunMetrics::RunMetrics(std::optional<std::string> path)
    : path_(std::move(path)),
      attempt_(static_cast<int64_t>(::time(nullptr))),
      started_(std::chrono::steady_clock::now()) {}

void RunMetrics::Succeeded(const ArchiveFacts& facts) {
  Write(true, facts);
}

void RunMetrics::Failed() {
  Write(false, {});
}

void RunMetrics::Write(bool ok, const ArchiveFacts& facts) {
  // exchange returns the old value, so just one caller sees false and goes on, even when two calls
  // overlap.
  if (!path_ || written_.exchange(true)) return;
  RunRecord r;
  r.attempt = attempt_;
  r.ok = ok;
  r.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  r.size_bytes = facts.size_bytes;
  r.postgres = facts.postgres;
  r.mongo = facts.mongo;
  r.tokens = facts.tokens;
  r.destinations = destinations_;
  if (ok) {
    r.last_success = attempt_;
  } else {
    // Has to come before AtomicWrite replaces the file. If the old file says success 1000 and a
    // run started at 2000 fails, the new one says attempt 2000, success 1000.
    auto previous = ReadBackupMetrics(*path_);
    if (previous.state == BackupMetricsFile::State::kRead)
      r.last_success = previous.metrics.last_success;
  }
  // The collector runs as another user: the file must stay readable to it.
  if (auto w = host::AtomicWrite(*path_, RenderBackupMetrics(r), {.new_mode = 0644}); !w)
    console::Warnf("Failed to write the backup metrics file {}: {}", *path_, w.error().text());
}

}  // namespace backup::metrics
