/*
 * Writes the metrics of one restore rehearsal and supplies what that needs: the file's path, the
 * gauge names and the conversion of an archive's creation time. RehearsalRun notes the start, may
 * be given the archive time through SetArchiveCreated, and writes on the first Succeeded or
 * Failed. After a failure, Write takes the last success and its archive time from the old file,
 * read with kRehearsalGauges.
 */
#include "backup/metrics/rehearsal_metrics.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <filesystem>

#include "backup/metrics/backup_metrics_names.h"
#include "console/log.h"
#include "host/atomic_file.h"

namespace backup::metrics {
namespace {

void Gauge(std::string& out, std::string_view name, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

// Reads exactly n decimal digits from position at; none if the text ends sooner or holds another
// character there, a sign included. ParseCreatedAt can therefore ask for all its fields even in a
// short text.
std::optional<int> Digits(std::string_view t, size_t at, size_t n) {
  if (at + n > t.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

}  // namespace

const GaugeNames kRehearsalGauges = {.attempt = kRehearsalLastAttempt,
                                     .success = kRehearsalLastSuccess,
                                     .result = kRehearsalLastResult,
                                     .archive_created = kRehearsalArchiveCreated};

// RehearsalMetricsPathFor tests kDefaultDir but returns kRehearsalDefaultFile, which is only right
// while the file lies under that directory.
static_assert(kRehearsalDefaultFile.starts_with(kDefaultDir));

std::string RenderRehearsalMetrics(const RehearsalRecord& r) {
  std::string out;
  Gauge(out, kRehearsalLastAttempt,
        "Start of the last oxa_ctl restore rehearsal, in Unix seconds.");
  out += fmt::format("{} {}\n", kRehearsalLastAttempt, r.attempt);
  if (r.last_success) {
    Gauge(out, kRehearsalLastSuccess,
          "Start of the last oxa_ctl restore rehearsal that passed, in Unix seconds.");
    out += fmt::format("{} {}\n", kRehearsalLastSuccess, *r.last_success);
  }
  Gauge(out, kRehearsalLastResult,
        "1 if the last oxa_ctl restore rehearsal passed, 0 if it failed or was interrupted.");
  out += fmt::format("{} {}\n", kRehearsalLastResult, r.ok ? 1 : 0);
  Gauge(out, kRehearsalDuration, "Duration of the last oxa_ctl restore rehearsal, in seconds.");
  out += fmt::format("{} {:.3f}\n", kRehearsalDuration, r.duration_seconds);
  if (r.archive_created) {
    Gauge(out, kRehearsalArchiveCreated,
          "Creation time of the archive the last passing oxa_ctl restore rehearsal proved, in "
          "Unix seconds.");
    out += fmt::format("{} {}\n", kRehearsalArchiveCreated, *r.archive_created);
  }
  Gauge(out, kRehearsalRowsCompared,
        "Rows the last oxa_ctl restore rehearsal compared with the backup's counts.");
  out += fmt::format("{} {}\n", kRehearsalRowsCompared, r.rows_compared);
  return out;
}

std::optional<int64_t> ParseCreatedAt(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM
  auto y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2), h = Digits(t, 11, 2),
       mi = Digits(t, 14, 2), s = Digits(t, 17, 2);
  // The seconds field ends just before position 19, so once the digit tests have passed, the fixed
  // indexes after them are in range; the length test leaves at least one character for the zone.
  if (!y || !mo || !d || !h || !mi || !s || t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // Second 60 admits a leap second, which timegm carries into the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;
  int64_t offset = 0;
  std::string_view zone = t.substr(19);
  if (zone != "Z") {
    auto oh = Digits(zone, 1, 2), om = Digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !oh || !om)
      return std::nullopt;
    // Seconds east of UTC: +02:00 gives 7200 and -05:30 gives -19800.
    offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  struct tm tm {};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  // timegm reads the fields as UTC, whatever the local zone, so the offset is taken off
  // afterwards: 2024-01-01T02:00:00+02:00 is 1704074400 - 7200 = 1704067200.
  return static_cast<int64_t>(::timegm(&tm)) - offset;
}

std::optional<std::string> RehearsalMetricsPathFor(const std::string& option) {
  if (!option.empty()) return option;
  std::error_code ec;
  if (std::filesystem::is_directory(std::string(kDefaultDir), ec))
    return std::string(kRehearsalDefaultFile);
  return std::nullopt;
}

std::string RehearsalMetricsBeside(const std::string& backup_file) {
  // Only the file name of the default is used: /srv/m/backup.prom gives
  // /srv/m/oxa_ctl_rehearse.prom, and a bare backup.prom gives the name alone.
  auto name = std::filesystem::path(kRehearsalDefaultFile).filename();
  return (std::filesystem::path(backup_file).parent_path() / name).string();
}

RehearsalRun::RehearsalRun(std::optional<std::string> path)
    : path_(std::move(path)),
      attempt_(static_cast<int64_t>(::time(nullptr))),
      started_(std::chrono::steady_clock::now()) {}

void RehearsalRun::Succeeded(uint64_t rows_compared) {
  Write(true, rows_compared);
}

void RehearsalRun::Failed(uint64_t rows_compared) {
  Write(false, rows_compared);
}

void RehearsalRun::Write(bool ok, uint64_t rows) {
  // The exchange lets only the first call through, so a Failed after Succeeded cannot overwrite
  // the result.
  if (!path_ || written_.exchange(true)) return;
  RehearsalRecord r{
      .attempt = attempt_,
      .ok = ok,
      .duration_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(),
      .archive_created = archive_created_,
      .rows_compared = rows};
  // A failure proves nothing: the last proven archive stays the one before.
  if (ok) {
    r.last_success = attempt_;
  } else {
    auto previous = ReadBackupMetrics(*path_, kRehearsalGauges);
    // Drops the time of the archive just tried, so that it is not reported as proven when the old
    // file is missing or unreadable.
    r.archive_created = std::nullopt;
    if (previous.state == BackupMetricsFile::State::kRead) {
      r.last_success = previous.metrics.last_success;
      r.archive_created = previous.metrics.archive_created;
    }
  }
  // The collector runs as another user: the file must stay readable to it.
  if (auto w = host::AtomicWrite(*path_, RenderRehearsalMetrics(r), {.new_mode = 0644}); !w)
    console::Warnf("Failed to write the rehearsal metrics file {}: {}", *path_, w.error().text());
}

}  // namespace backup::metrics
