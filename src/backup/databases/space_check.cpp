/*
 * Compares free space with the databases' current size and logs a warning where it falls short.
 * The WarnIf functions gather the figures and log; the Shortfalls functions work on plain values
 * and return the text. Both groupings rest on the device number: the first place on a device
 * stands for those after it, so a file system gets at most one line.
 */
#include "backup/databases/space_check.h"

#include <filesystem>

#include "backup/backup.h"
#include "backup/databases/db_dump.h"
#include "console/log.h"
#include "core/text.h"
#include "host/disk_space.h"
#include "host/temp_dir.h"

namespace backup {

// `need` is held against a file system once, not once per role: with 10 GB free on a device shared
// by archive and staging directory and a need of 12 GB, one line names both roles and 12 GB.
// Exactly enough room gives no warning.
std::vector<std::string> SpaceShortfalls(uint64_t need, const std::vector<SpacePlace>& places) {
  std::vector<std::string> out;
  std::vector<bool> done(places.size(), false);
  for (size_t i = 0; i < places.size(); ++i) {
    if (done[i]) continue;
    std::string roles = places[i].role;
    for (size_t j = i + 1; j < places.size(); ++j)
      if (!done[j] && places[j].device == places[i].device) {
        roles += " and the " + places[j].role;
        done[j] = true;
      }
    if (places[i].available >= need) continue;
    out.push_back(fmt::format(
        "Free space may be short for the {}: {} has {} free, the databases to back up take {}",
        roles, places[i].dir, core::SizeText(places[i].available), core::SizeText(need)));
  }
  return out;
}

uint64_t WarnIfSpaceShort(const std::vector<std::string>& archive_paths, bool include_postgres,
                          bool include_mongo) {
  if (!include_postgres && !include_mongo) return 0;
  uint64_t need = 0;
  if (include_postgres) {
    auto pg = postgresDatabasesSize({kMainDB, kVodDB});
    if (!pg) {
      console::Infof("Free-space check skipped: cannot query the database size: {}",
                     pg.error().text());
      // Without the PostgreSQL figure the estimate is given up as a whole, MongoDB's part
      // included.
      return 0;
    }
    need += *pg;
  }
  // Older MongoDB shells or servers may not answer this; their part is then
  // left out of the estimate rather than guessed.
  if (include_mongo)
    if (auto mongo = mongoDatabasesSize({"images", "content"}); mongo) need += *mongo;

  std::vector<std::pair<std::string, std::string>> roles;
  for (const auto& path : archive_paths)
    roles.emplace_back("archive", std::filesystem::path(path).parent_path().string());
  roles.emplace_back("staging directory", host::TempRoot());
  std::vector<SpacePlace> places;
  for (const auto& [role, dir] : roles) {
    // The directory may not exist yet, and a bare file name has an empty parent, which stands for
    // the current directory.
    std::string existing = host::NearestExisting(dir.empty() ? "." : dir);
    auto space = host::SpaceOf(existing);
    if (!space) {
      console::Infof("Free-space check skipped for {}: {}", existing, space.error().text());
      continue;
    }
    places.push_back({role, existing, space->available, space->device});
  }
  for (const auto& line : SpaceShortfalls(need, places)) console::Warnf("{}", line);
  return need;
}

std::vector<std::string> SideSpaceShortfalls(const std::vector<SidePlace>& places) {
  std::vector<std::string> out;
  std::vector<bool> done(places.size(), false);
  for (size_t i = 0; i < places.size(); ++i) {
    if (done[i]) continue;
    // Here the needs add up, since side databases take their room side by side: 30 GB and 20 GB on
    // one device with 40 GB free give a need of 50 GB and a warning, though either alone would
    // fit.
    uint64_t need = places[i].need;
    for (size_t j = i + 1; j < places.size(); ++j)
      if (!done[j] && places[j].device == places[i].device) {
        need += places[j].need;
        done[j] = true;
      }
    if (places[i].available >= need) continue;
    out.push_back(fmt::format(
        "Free space may be short for the side databases: {} has {} free, the databases to "
        "restore take {} now, and the restore loads a second copy beside them",
        places[i].dir, core::SizeText(places[i].available), core::SizeText(need)));
  }
  return out;
}

void WarnIfSideSpaceShort(const std::vector<std::string>& dbs) {
  auto placement = postgresPlacement(dbs);
  if (!placement) {
    console::Infof("Free-space check skipped: cannot query the databases' size and place: {}",
                   placement.error().text());
    return;
  }
  std::vector<SidePlace> places;
  auto add = [&](const std::string& dir, uint64_t need) {
    auto space = host::SpaceOf(dir);
    if (!space) {
      console::Infof("Free-space check skipped for {}: {}", dir, space.error().text());
      return;
    }
    places.push_back({dir, need, space->available, space->device});
  };
  // A database without a live copy gets its side copy in the default
  // tablespace; its size is not known before it is loaded.
  add(placement->data_directory, 0);
  // The data directory went in first with a need of 0: alone it cannot cause a warning, but it
  // names its file system when databases there share it.
  for (const auto& d : placement->databases) add(d.dir, d.size);
  for (const auto& line : SideSpaceShortfalls(places)) console::Warnf("{}", line);
}

}  // namespace backup
