#include "backup/schedule/cron.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <span>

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

// cron's keywords, compared case-sensitively as cron does.
constexpr std::array<std::string_view, 8> kKeywords = {
    "@reboot", "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly"};
constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldRule {
  std::string_view name;
  int low, high;
  std::span<const std::string_view> names;  // names[0] stands for `low`
};
constexpr FieldRule kFieldRules[] = {
    {"minute", 0, 59, {}},
    {"hour", 0, 23, {}},
    {"day-of-month", 1, 31, {}},
    {"month", 1, 12, kMonthNames},
    {"day-of-week", 0, 7, kDayNames},
};

using Check = std::expected<int, std::string>;

Check Number(std::string_view text, int low, int high) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(fmt::format("{} is not a number", core::Quote(text)));
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || v < low || v > high)
    return std::unexpected(fmt::format("{} is outside {}-{}", text, low, high));
  return v;
}

// A number or, where the field has them, an English three-letter name.
Check Value(std::string_view text, const FieldRule& rule) {
  if (!text.empty() && !(text[0] >= '0' && text[0] <= '9')) {
    std::string lower = core::ToLower(text);
    for (size_t i = 0; i < rule.names.size(); ++i)
      if (rule.names[i] == lower) return rule.low + static_cast<int>(i);
    if (rule.names.empty())
      return std::unexpected(fmt::format("{} is not a number", core::Quote(text)));
    return std::unexpected(fmt::format("{} is neither a number nor a name such as {}",
                                       core::Quote(text), rule.names[0]));
  }
  return Number(text, rule.low, rule.high);
}

// One element of a list: "*", "*/n", "a", "a-b" or "a-b/n".
std::expected<void, std::string> Element(std::string_view item, const FieldRule& rule) {
  if (item.empty()) return std::unexpected("an empty list element");
  std::string_view range = item, step;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    step = item.substr(slash + 1);
    // cron reads "5/10" as an error, not as "from 5 every 10".
    if (range != "*" && range.find('-') == std::string_view::npos)
      return std::unexpected(
          fmt::format("a step needs '*' or a range before it, as in */{} or {}-{}/{}", step,
                      rule.low, rule.high, step));
    if (auto n = Number(step, 1, rule.high - rule.low + 1); !n)
      return std::unexpected("step " + n.error());
  }
  if (range == "*") return {};
  auto dash = range.find('-');
  auto first = Value(range.substr(0, dash), rule);
  if (!first) return std::unexpected(first.error());
  if (dash == std::string_view::npos) return {};
  auto last = Value(range.substr(dash + 1), rule);
  if (!last) return std::unexpected(last.error());
  // cron takes a backwards range without complaint: refuse it rather than
  // guess when it would run.
  if (*first > *last)
    return std::unexpected(fmt::format("the range {} runs backwards", core::Quote(range)));
  return {};
}

std::expected<void, std::string> Field(std::string_view field, const FieldRule& rule) {
  size_t start = 0;
  while (true) {
    size_t comma = field.find(',', start);
    auto r = Element(field.substr(start, comma - start), rule);
    if (!r) return r;
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// Debian's cron reads "\%" as '%' and "\\" as '\', ends the command at any
// other '%' (the rest goes to the command's standard input) and keeps any
// other backslash. Escaping every '%' and every backslash hands the shell
// exactly the quoted word, whatever the word holds.
std::string EscapeForCron(const std::string& quoted) {
  std::string out;
  for (char c : quoted) {
    if (c == '%' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

core::Result<void> validateSchedule(const std::string& schedule) {
  std::string s(core::Trim(schedule));
  if (s.empty()) return core::Fail("--schedule must not be empty");
  // A line feed would end the cron line and start another one.
  if (HasControl(schedule, true))
    return core::Failf("--schedule must not contain control characters, got: {}",
                       core::Quote(schedule));
  auto fields = core::Fields(s);
  if (fields[0].starts_with('@')) {
    if (std::ranges::find(kKeywords, fields[0]) == kKeywords.end())
      return core::Failf("--schedule: unknown keyword {} (cron knows {}), got: {}",
                         core::Quote(fields[0]),
                         core::Join({kKeywords.begin(), kKeywords.end()}, ", "), core::Quote(s));
    // Anything after the keyword would be read as the user and the command.
    if (fields.size() != 1)
      return core::Failf("--schedule: {} must stand alone, got: {}", fields[0], core::Quote(s));
    return {};
  }
  if (fields.size() != 5)
    return core::Failf("--schedule must have 5 fields, got: {}", core::Quote(s));
  for (size_t i = 0; i < fields.size(); ++i)
    if (auto r = Field(fields[i], kFieldRules[i]); !r)
      return core::Failf("--schedule: bad {} field {}: {}; got: {}", kFieldRules[i].name,
                         core::Quote(fields[i]), r.error(), core::Quote(s));
  return {};
}

std::string shellQuoteArg(const std::string& word) {
  static constexpr std::string_view kSpecial = " \t'\"\\$`*?[]{}()<>|&;#";
  if (word.find_first_of(kSpecial) == std::string::npos) return word;
  return core::SingleQuote(word);
}

std::string CronQuote(const std::string& word) {
  return EscapeForCron(shellQuoteArg(word));
}

namespace {

core::Result<void> NoControl(const std::string& what, const std::string& value) {
  if (HasControl(value, false))
    return core::Failf("{} must not contain control characters, got: {}", what, core::Quote(value));
  return {};
}

// "SCHEDULE root test -x P && P WORDS... [--] [PATH] >> LOG 2>&1", every
// value quoted for the shell and for cron, within what cron reads.
core::Result<std::string> GuardedLine(const std::string& schedule, const std::string& program,
                                      const std::vector<std::string>& verb,
                                      const std::vector<std::string>& options,
                                      const std::string& path, const std::string& path_what,
                                      const char* log) {
  if (auto r = validateSchedule(schedule); !r) return std::unexpected(r.error());
  if (auto r = NoControl("binary path", program); !r) return std::unexpected(r.error());
  // Removing the package leaves the file until purge; the guard keeps the
  // line quiet then instead of mailing "not found" every night.
  std::string quoted = CronQuote(program);
  std::vector<std::string> words = {"test", "-x", quoted, "&&", quoted};
  words.insert(words.end(), verb.begin(), verb.end());
  if (path.starts_with('-')) {
    // The path would be read as an option.
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("--");
    words.push_back(CronQuote(path));
  } else {
    if (!path.empty()) words.push_back(CronQuote(path));
    words.insert(words.end(), options.begin(), options.end());
  }
  std::string command = core::Join(words, " ") + " >> " + log + " 2>&1";
  if (command.size() > kMaxCronCommand)
    return core::Failf(
        "the scheduled command would be {} bytes long, more than the {} cron reads (it would "
        "ignore the whole file); choose a shorter {}",
        command.size(), kMaxCronCommand, path_what);
  // Single blanks between the fields, whatever the operator typed between them.
  return core::Join(core::Fields(core::Trim(schedule)), " ") + " root " + command;
}

core::Result<void> InstallCronFile(const char* file, const char* log, const std::string& text) {
  if (auto r = host::AtomicWrite(file, text, {.new_mode = 0644, .force_mode = true}); !r)
    return core::Wrapf(r.error(), "write {}: {}", file);
  console::Successf("Installed cron file: {}", file);
  console::Infof("Logs will be written to {}", log);
  return {};
}

core::Result<void> UninstallCronFile(const char* file) {
  if (::unlink(file) != 0) {
    if (errno == ENOENT) {
      console::Infof("Cron file {} does not exist, nothing to remove", file);
      return {};
    }
    return core::Failf("remove {}: remove {}: {}", file, file, std::strerror(errno));
  }
  console::Successf("Removed cron file: {}", file);
  return {};
}

}  // namespace

core::Result<std::string> CronLineFor(const CronRequest& req) {
  if (auto r = validateSchedule(req.schedule); !r) return std::unexpected(r.error());
  if (auto r = NoControl("backup path", req.path); !r) return std::unexpected(r.error());
  if (auto r = NoControl("metrics file path", req.metrics_file); !r)
    return std::unexpected(r.error());
  for (const auto& v : req.encrypt_to_files)
    if (auto r = NoControl("--encrypt-to-file", v); !r) return std::unexpected(r.error());
  for (const auto& v : req.encrypt_to)
    if (auto r = NoControl("--encrypt-to", v); !r) return std::unexpected(r.error());
  if (auto r = NoControl("--copy-to", req.copy_to); !r) return std::unexpected(r.error());
  std::vector<std::string> options;
  if (req.no_postgres) options.push_back("--no-postgres");
  if (req.no_mongo) options.push_back("--no-mongo");
  if (req.no_tokens) options.push_back("--no-tokens");
  if (req.keep_days > 0) options.push_back(fmt::format("--keep-days={}", req.keep_days));
  if (!req.metrics_file.empty()) options.push_back(CronQuote("--metrics-file=" + req.metrics_file));
  if (!req.copy_to.empty()) options.push_back(CronQuote("--copy-to=" + req.copy_to));
  for (const auto& key : req.encrypt_to) options.push_back(CronQuote("--encrypt-to=" + key));
  for (const auto& file : req.encrypt_to_files)
    options.push_back(CronQuote("--encrypt-to-file=" + file));
  return GuardedLine(req.schedule, req.program, {"backup"}, options, req.path, "backup path",
                     kCronLog);
}

core::Result<std::string> RehearseCronLineFor(const RehearseCronRequest& req) {
  if (auto r = validateSchedule(req.schedule); !r) return std::unexpected(r.error());
  if (auto r = NoControl("rehearsal place", req.place); !r) return std::unexpected(r.error());
  if (auto r = NoControl("--identity", req.identity_file); !r) return std::unexpected(r.error());
  if (auto r = NoControl("metrics file path", req.metrics_file); !r)
    return std::unexpected(r.error());
  std::vector<std::string> options;
  if (req.no_postgres) options.push_back("--no-postgres");
  if (req.no_mongo) options.push_back("--no-mongo");
  // The path of the identity file, never the key it holds.
  if (!req.identity_file.empty()) options.push_back(CronQuote("--identity=" + req.identity_file));
  if (!req.metrics_file.empty()) options.push_back(CronQuote("--metrics-file=" + req.metrics_file));
  return GuardedLine(req.schedule, req.program, {"restore", "--rehearse", "--latest"}, options,
                     req.place, "place", kRehearseCronLog);
}

std::string CronFileText(const std::string& line, const std::string& command) {
  return "# Managed by oxa_ctl — do not edit by hand.\n"
         "# Use 'oxa_ctl " +
         command +
         " --install-cron' to regenerate or --uninstall-cron to remove.\n"
         "SHELL=/bin/bash\n"
         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n" +
         line + "\n";
}

core::Result<std::string> RunningProgram() {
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
  return exe;
}

core::Result<std::string> buildCronLine(CronRequest req) {
  auto exe = RunningProgram();
  if (!exe) return std::unexpected(exe.error());
  req.program = *exe;
  return CronLineFor(req);
}

core::Result<void> InstallBackupCron(const std::string& line) {
  return InstallCronFile(kCronFile, kCronLog, CronFileText(line));
}

core::Result<void> UninstallBackupCron() {
  return UninstallCronFile(kCronFile);
}

core::Result<void> InstallRehearseCron(const std::string& line) {
  return InstallCronFile(kRehearseCronFile, kRehearseCronLog,
                         CronFileText(line, "restore --rehearse"));
}

core::Result<void> UninstallRehearseCron() {
  return UninstallCronFile(kRehearseCronFile);
}

}  // namespace backup
