#include "backup/restore/latest_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "backup/storage/archive_names.h"
#include "backup/storage/location.h"
#include "console/log.h"
#include "core/text.h"

namespace backup {

namespace {

// Backups are written by root as regular files; in a directory another
// account can write, a name of ours that is something else, or owned by that
// account, was not made by a backup and must not be loaded as root.
bool OurLocalArchive(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    console::Warnf("skipping {}: not a regular file", core::Quote(path));
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    console::Warnf("skipping {}: owned by uid {}, not by the account backups run as",
                   core::Quote(path), st.st_uid);
    return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> LatestArchive(const std::string& place) {
  std::string as_place = place;
  if (!as_place.empty() && as_place.back() != '/') as_place += '/';
  auto where = storage::ParseLocation(as_place);
  if (!where) return std::unexpected(where.error());
  auto store = storage::OpenStorage(*where);
  if (!store) return std::unexpected(store.error());
  auto archives = (*store)->ListArchives();
  if (!archives) return core::Wrapf(archives.error(), "cannot list {}: {}", core::Quote(place));
  // Listed in name order, so on equal stamps the later name wins, as it
  // would for any reader sorting by name.
  std::optional<std::pair<time_t, std::string>> newest;
  for (const auto& a : *archives) {
    auto when = storage::ArchiveNameTime(a.name);
    if (!when) continue;
    if (!where->IsS3() && !OurLocalArchive((*store)->Where(a.name))) continue;
    if (!newest || *when >= newest->first) newest = {{*when, a.name}};
  }
  if (!newest)
    return core::Failf(
        "no backup archive (oxa-backup-YYYYmmdd-HHMMSS.tar.gz or .tar.gz.age) in {}: run a "
        "backup there first, or name the archive instead of --latest",
        core::Quote(place));
  return (*store)->Where(newest->second);
}

}  // namespace backup
