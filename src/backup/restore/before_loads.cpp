/*
 * Checks that the needed database servers answer and removes what interrupted runs left behind,
 * before anything is loaded. Each function reports a failure by returning an error, and a clean-up
 * repeated after a failure looks afresh for what remains.
 */
#include "backup/restore/before_loads.h"

#include <string>
#include <vector>

#include "backup/databases/db_dump.h"
#include "console/log.h"
#include "core/text.h"

namespace backup::restore {

core::Result<void> CheckServersReady(const RestoreParts& parts) {
  console::Stepf("Checking the database servers");
  // Failures are collected rather than returned at once, so with both servers down one message
  // names both, joined by "; ".
  std::vector<std::string> down;
  if (parts.postgres) {
    if (auto r = checkPostgresReady(); !r)
      down.push_back(r.error().text());
    else
      console::Successf("PostgreSQL answers");
  }
  if (parts.mongo) {
    if (auto r = checkMongoReady(); !r)
      down.push_back(r.error().text());
    else
      console::Successf("MongoDB answers");
  }
  if (!down.empty())
    return core::Failf("database servers not ready, nothing was changed: {}",
                       core::Join(down, "; "));
  return {};
}

core::Result<void> DropLeftovers() {
  auto leftovers = findRestoreLeftovers();
  if (!leftovers)
    return core::Wrapf(leftovers.error(),
                       "cannot look for databases an interrupted restore left, nothing was "
                       "changed: {}");
  // Stops at the first database that cannot be dropped; those after it and the role are left for
  // the next call.
  for (const auto& db : *leftovers) {
    if (auto r = dropPostgresDB(db); !r)
      return core::Wrapf(r.error(),
                         "cannot drop database {} that an interrupted restore left, nothing "
                         "was changed: {}",
                         core::Quote(db));
    console::Warnf("Dropped database {}, left by an interrupted restore", core::Quote(db));
  }
  // Comes after the databases: PostgreSQL refuses to drop a role while objects still depend on it.
  if (auto r = dropLoadRole(); !r)
    return core::Wrapf(r.error(),
                       "cannot drop the role {} that an interrupted restore left, nothing was "
                       "changed: {}",
                       core::Quote(std::string(kLoadRole)));
  return {};
}

core::Result<void> DropMongoLeftovers() {
  for (const auto& db : mongoRehearsalNames()) {
    auto exists = mongoDBExists(db);
    if (!exists)
      return core::Wrapf(
          exists.error(),
          "cannot look for a MongoDB copy a rehearsal left, nothing was changed: {}");
    // A name without a database is passed over, so the warning below names only copies that were
    // really there.
    if (!*exists) continue;
    if (auto r = dropMongoDB(db); !r)
      return core::Wrapf(
          r.error(), "cannot drop the MongoDB copy {} a rehearsal left, nothing was changed: {}",
          core::Quote(db));
    console::Warnf("Dropped MongoDB database {}, left by an interrupted rehearsal",
                   core::Quote(db));
  }
  return {};
}

}  // namespace backup::restore
