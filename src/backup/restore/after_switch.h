// The parts a restore puts in place once the switch is made, each on its
// own: one that fails keeps its previous data and the others go on.
#pragma once

#include <string>

#include "backup/restore/side_loads.h"
#include "backup/restore/undo.h"
#include "catalog/oxa_manager.h"

namespace backup::restore {

// A MongoDB database is dumped (its safety dump), then restored; when that
// fails, the dump is put back. `n` numbers the safety dump in the staging
// directory.
void RestoreStagedMongo(Undo& undo, const StagedMongo& s, size_t n);

void RestoreTokenText(Undo& undo, catalog::OxaManager& tm, const std::string& text);

// The restored main database holds the archive's device auth keys until
// this has run.
void ResetKeysOfRestoredMain(Undo& undo, bool reset_auth_keys);

}  // namespace backup::restore
