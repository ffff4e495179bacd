#include "backup/cron.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "console/log.h"
#include "core/text.h"
#include "host/files.h"

namespace backup {
namespace {

bool HasControl(std::string_view s, bool allow_tab) {
  for (unsigned char c : s)
    if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7f) return true;
  return false;
}

// cron turns a bare '%' into a newline and feeds the rest to stdin.
std::string EscapePercent(const std::string& s) {
  return core::ReplaceAll(s, "%", "\\%");
}

}  // namespace

core::Result<void> validateSchedule(const std::string& schedule) {
  std::string s(core::Trim(schedule));
  if (s.empty()) return core::Fail("--schedule must not be empty");
  // A line feed would end the cron line and start another one.
  if (HasControl(schedule, true))
    return core::Failf("--schedule must not contain control characters, got: {}",
                       core::Quote(schedule));
  if (core::Fields(s).size() != 5)
    return core::Failf("--schedule must have 5 fields, got: {}", core::Quote(s));
  return {};
}

std::string shellQuoteArg(const std::string& word) {
  static constexpr std::string_view kSpecial = " \t'\"\\$`*?[]{}()<>|&;#";
  if (word.find_first_of(kSpecial) == std::string::npos) return word;
  return core::SingleQuote(word);
}

core::Result<std::string> CronLineFor(const CronRequest& req) {
  if (HasControl(req.path, false))
    return core::Failf("backup path must not contain control characters, got: {}",
                       core::Quote(req.path));
  if (HasControl(req.program, false))
    return core::Failf("binary path must not contain control characters, got: {}",
                       core::Quote(req.program));
  std::vector<std::string> words = {EscapePercent(req.schedule), "root",
                                    EscapePercent(shellQuoteArg(req.program)), "backup"};
  if (!req.path.empty()) words.push_back(EscapePercent(shellQuoteArg(req.path)));
  if (req.no_postgres) words.push_back("--no-postgres");
  if (req.no_mongo) words.push_back("--no-mongo");
  if (req.no_tokens) words.push_back("--no-tokens");
  if (req.keep_days > 0) words.push_back(fmt::format("--keep-days={}", req.keep_days));
  return core::Join(words, " ") + " >> " + kCronLog + " 2>&1";
}

std::string CronFileText(const std::string& line) {
  return "# Managed by oxa_ctl — do not edit by hand.\n"
         "# Use 'oxa_ctl backup --install-cron' to regenerate or --uninstall-cron to remove.\n"
         "SHELL=/bin/bash\n"
         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n" +
         line + "\n";
}

core::Result<std::string> buildCronLine(CronRequest req) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return core::Failf("cannot determine oxa_ctl binary path: {}", std::strerror(errno));
  std::string exe(buf, static_cast<size_t>(n));
  std::error_code ec;
  auto abs = std::filesystem::absolute(exe, ec);
  if (ec) return core::Failf("cannot resolve abs path of {}: {}", exe, ec.message());
  exe = abs.string();
  if (struct stat st{}; ::stat(exe.c_str(), &st) != 0)
    return core::Failf("binary {} not accessible: stat {}: {}", exe, exe, std::strerror(errno));
  req.program = exe;
  return CronLineFor(req);
}

core::Result<void> InstallBackupCron(const std::string& line) {
  if (auto r =
          host::AtomicWrite(kCronFile, CronFileText(line), {.new_mode = 0644, .force_mode = true});
      !r)
    return core::Wrapf(r.error(), "write {}: {}", kCronFile);
  console::Successf("Installed cron file: {}", kCronFile);
  console::Infof("Logs will be written to {}", kCronLog);
  return {};
}

core::Result<void> UninstallBackupCron() {
  if (::unlink(kCronFile) != 0) {
    if (errno == ENOENT) {
      console::Infof("Cron file {} does not exist, nothing to remove", kCronFile);
      return {};
    }
    return core::Failf("remove {}: remove {}: {}", kCronFile, kCronFile, std::strerror(errno));
  }
  console::Successf("Removed cron file: {}", kCronFile);
  return {};
}

}  // namespace backup
