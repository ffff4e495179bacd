#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include "backup/backup.h"
#include "console/log.h"
#include "core/text.h"
#include "host/files.h"

namespace backup {
namespace {

constexpr int64_t kDay = 24 * 60 * 60;
// Younger temporary files may belong to a packing still under way.
constexpr int64_t kTempFileAge = kDay;

// The directory is taken literally: a '[' or '*' in it must not widen the
// search to other directories, whose files would then be removed.
std::string GlobEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string DirOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

std::string BaseOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// A moment as seconds and nanoseconds. Seconds in 64 bits hold any cut-off
// --keep-days can ask for; a nanosecond clock overflows past about 106,000
// days, and the cut-off then lands in the future.
using Moment = std::tuple<int64_t, int64_t>;

Moment Before(const struct timespec& now, int64_t seconds) {
  return {static_cast<int64_t>(now.tv_sec) - seconds, now.tv_nsec};
}

Moment MTime(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

// Temporary files a packing leaves when it is killed (SIGKILL, power loss)
// before it can remove them: ".NAME.tmpXXXXXX" beside the archive.
void RemoveStaleTemporaries(const std::string& archive_path, const struct timespec& now,
                            std::vector<std::string>& problems) {
  std::vector<std::string> patterns = {
      GlobEscape(DirOf(archive_path)) + "/.oxa-backup-*.tar.gz.tmp??????",
      GlobEscape(DirOf(archive_path)) + "/." + GlobEscape(BaseOf(archive_path)) + ".tmp??????"};
  // An archive path that is a symlink was written beside its target.
  if (auto target = host::ResolveWriteTarget(archive_path); target && *target != archive_path)
    patterns.push_back(GlobEscape(DirOf(*target)) + "/." + GlobEscape(BaseOf(*target)) +
                       ".tmp??????");
  std::set<std::string> seen;
  for (const auto& pattern : patterns) {
    auto matches = host::Glob(pattern);
    if (!matches) {
      problems.push_back(matches.error().text());
      continue;
    }
    for (const auto& file : *matches) {
      if (!seen.insert(file).second) continue;
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (MTime(st) > Before(now, kTempFileAge)) continue;
      if (::unlink(file.c_str()) != 0) {
        problems.push_back(fmt::format("remove {}: {}", file, std::strerror(errno)));
        continue;
      }
      console::Infof("Removed the temporary file of an interrupted backup: {}", file);
    }
  }
}

}  // namespace

core::Result<void> rotateOldBackups(const std::string& archive_path, int days) {
  namespace fs = std::filesystem;
  const std::string dir = DirOf(archive_path);
  auto matches = host::Glob(GlobEscape(dir) + "/oxa-backup-*.tar.gz");
  if (!matches) return core::Wrapf(matches.error(), "glob: {}");
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const Moment cutoff = Before(now, static_cast<int64_t>(days) * kDay);
  std::error_code ec;
  fs::path self = fs::absolute(archive_path, ec).lexically_normal();

  std::vector<std::string> problems;
  int removed = 0;
  for (const auto& file : *matches) {
    if (fs::absolute(file, ec).lexically_normal() == self) continue;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      problems.push_back(fmt::format("stat {}: {}", file, std::strerror(errno)));
      continue;
    }
    if (MTime(st) > cutoff) continue;
    if (::unlink(file.c_str()) != 0) {
      problems.push_back(fmt::format("remove {}: {}", file, std::strerror(errno)));
      continue;
    }
    console::Infof("Rotated old backup: {}", file);
    ++removed;
  }
  if (removed == 0)
    console::Infof("No backups older than {} days to rotate", days);
  else
    console::Successf("Rotated {} old backup(s) older than {} days", removed, days);
  RemoveStaleTemporaries(archive_path, now, problems);
  if (!problems.empty()) return core::Fail(core::Join(problems, "; "));
  return {};
}

}  // namespace backup
