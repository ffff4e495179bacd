/*
 * Deletes archives that lie beside the given one, match the backup name pattern and have reached a
 * given age in days. The directory is globbed, then each match is compared with the given archive,
 * checked for age and unlinked. A file that can't be read or removed is noted and the loop goes
 * on, so those errors reach the caller joined, after the last match.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "backup/backup.h"
#include "console/log.h"
#include "core/text.h"
#include "host/files.h"

namespace backup {
namespace {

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

}  // namespace

core::Result<void> rotateOldBackups(const std::string& archive_path, int days) {
  namespace fs = std::filesystem;
  std::string parent = fs::path(archive_path).parent_path().string();
  // A bare file name has an empty parent; without "." the pattern would begin with "/" and search
  // the root directory.
  const std::string dir = parent.empty() ? std::string(".") : parent;
  auto matches = host::Glob(GlobEscape(dir) + "/oxa-backup-*.tar.gz");
  if (!matches) return core::Wrapf(matches.error(), "glob: {}");
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
  auto cutoff_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch());
  std::error_code ec;
  fs::path self = fs::absolute(archive_path, ec).lexically_normal();

  std::vector<std::string> problems;
  int removed = 0;
  for (const auto& file : *matches) {
    // Both paths are absolute and normalised, so "./a" equals "a", and the given archive stays
    // whatever its age. Symbolic links are not resolved.
    if (fs::absolute(file, ec).lexically_normal() == self) continue;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      problems.push_back(fmt::format("stat {}: {}", file, std::strerror(errno)));
      continue;
    }
    auto mtime =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // With days = 7, a file exactly 168 hours old is removed and a newer one stays.
    if (mtime > cutoff_ns) continue;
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
  // Removals already made stand even when this returns an error.
  if (!problems.empty()) return core::Fail(core::Join(problems, "; "));
  return {};
}

}  // namespace backup
