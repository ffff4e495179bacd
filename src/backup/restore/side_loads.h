// The loads beside the live data, while the platform keeps running: each
// PostgreSQL dump goes into a side database, MongoDB archives are staged for
// after the switch, the token file is read. Nothing live is touched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/archive/byte_reader.h"
#include "backup/databases/db_dump.h"
#include "backup/restore/plan.h"
#include "backup/restore/undo.h"
#include "core/error.h"

namespace backup::restore {

// A staged MongoDB archive, restored after the switch.
struct StagedMongo {
  std::string label, path;
};

// What the loads made, ready for the switch (or for dropping).
struct SideLoads {
  std::vector<SideLoad> postgres;     // side databases, in the archive's order
  std::vector<StagedMongo> mongo;     // archives in the staging directory
  std::optional<std::string> tokens;  // the archived token file
  bool Empty() const { return postgres.empty() && mongo.empty() && !tokens; }
};

// Loads the parts `plan` selected from `archive` while the plan's check
// runs, then waits for the check: a result means the whole archive passed.
// Each side database is recorded in `undo` before it is made; a database
// other than the main one that fails to load is dropped again and recorded
// as kept. The staging directory is made when MongoDB is selected and
// recorded in `undo`. On an error every side database is dropped, and the
// error says nothing was changed.
core::Result<SideLoads> LoadBesideLive(archive::ByteReader& archive, CheckedPlan& plan, Undo& undo);

}  // namespace backup::restore
