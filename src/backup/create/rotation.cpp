#include <time.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "backup/backup.h"
#include "backup/storage/local/local_storage.h"
#include "console/log.h"
#include "core/text.h"

namespace backup {
namespace {

constexpr int64_t kDay = 24 * 60 * 60;

}  // namespace

core::Result<void> rotateOldBackups(storage::Storage& place, const std::string& self, int days) {
  auto archives = place.ListArchives();
  if (!archives) return std::unexpected(archives.error());
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds in 64 bits hold any cut-off --keep-days can ask for; a
  // nanosecond clock would overflow past about 106,000 days.
  const storage::Moment cutoff{static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(days) * kDay,
                               now.tv_nsec};

  std::vector<std::string> problems;
  int removed = 0;
  for (const auto& a : *archives) {
    if (a.name == self) continue;
    if (!a.problem.empty()) {
      problems.push_back(a.problem);
      continue;
    }
    if (a.time > cutoff) continue;
    if (auto r = place.Remove(a.name); !r) {
      problems.push_back(r.error().text());
      continue;
    }
    console::Infof("Rotated old backup: {}", place.Where(a.name));
    ++removed;
  }
  if (removed == 0)
    console::Infof("No backups older than {} days to rotate", days);
  else
    console::Successf("Rotated {} old backup(s) older than {} days", removed, days);
  place.RemoveLeftovers(self, problems);
  if (!problems.empty()) return core::Fail(core::Join(problems, "; "));
  return {};
}

core::Result<void> rotateOldBackups(const std::string& archive_path, int days) {
  storage::LocalStorage place(std::filesystem::path(archive_path).parent_path().string());
  return rotateOldBackups(place, std::filesystem::path(archive_path).filename().string(), days);
}

}  // namespace backup
