// The cron file of scheduled backups.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace backup {

inline constexpr const char* kCronFile = "/etc/cron.d/oxa_ctl-backup";
inline constexpr const char* kCronLog = "/var/log/oxa_ctl-backup.log";
inline constexpr const char* kRehearseCronFile = "/etc/cron.d/oxa_ctl-rehearse";
inline constexpr const char* kRehearseCronLog = "/var/log/oxa_ctl-rehearse.log";
// Debian's cron ignores the whole file when a command is longer than this.
inline constexpr size_t kMaxCronCommand = 998;

struct CronRequest {
  std::string schedule;
  std::string program;  // absolute path of the running binary
  std::string path;     // archive path; empty: the default
  bool no_postgres = false, no_mongo = false, no_tokens = false;
  int keep_days = 0;
  std::string metrics_file;                   // empty: the default
  std::string copy_to;                        // s3://BUCKET/PREFIX/, or empty
  std::vector<std::string> encrypt_to;        // age public keys (no secret)
  std::vector<std::string> encrypt_to_files;  // absolute paths
};

// A scheduled rehearsal of the newest archive at `place`.
struct RehearseCronRequest {
  std::string schedule;
  std::string program;  // absolute path of the running binary
  std::string place;    // absolute directory or s3://BUCKET/PREFIX/
  bool no_postgres = false, no_mongo = false;
  std::string identity_file;  // absolute path, or empty
  std::string metrics_file;   // absolute path, or empty
};

// Accepts what cron reads as a schedule and nothing more: five fields of
// numbers, names, '*', ',', '-' and '/', in range for their field, or one of
// cron's '@' keywords alone.
core::Result<void> validateSchedule(const std::string& schedule);
// The word unchanged, or single-quoted when the shell would read it otherwise.
std::string shellQuoteArg(const std::string& word);
// shellQuoteArg, then escaped so that cron hands the shell exactly that text.
std::string CronQuote(const std::string& word);
// The line without checking the program path (pure).
core::Result<std::string> CronLineFor(const CronRequest& req);
core::Result<std::string> RehearseCronLineFor(const RehearseCronRequest& req);
// The whole file; `command` is what regenerates it ("backup", "restore --rehearse").
std::string CronFileText(const std::string& line, const std::string& command = "backup");
// The absolute path of the running binary, for the cron line.
core::Result<std::string> RunningProgram();
// Resolves the running binary, then CronLineFor.
core::Result<std::string> buildCronLine(CronRequest req);
core::Result<void> InstallBackupCron(const std::string& line);
core::Result<void> UninstallBackupCron();
core::Result<void> InstallRehearseCron(const std::string& line);
core::Result<void> UninstallRehearseCron();

}  // namespace backup
