/*
 * Puts the archived tokens and MongoDB databases in place and resets the device authkeys. The
 * functions in the restore namespace tell the Undo object how each part went and log a failure
 * instead of returning it, so the caller can go on with the next part. restoreTokens does return
 * its error, which RestoreTokenText then records.
 */
#include "backup/restore/after_switch.h"

#include "backup/backup.h"
#include "backup/databases/db_dump.h"
#include "backup/databases/mongo_restore.h"
#include "console/log.h"
#include "setup/token_text.h"
#include "setup/tokens.h"

namespace backup {

// Only refusals made before insertTokens carry kTokensLeftAsTheyWere; an error from insertTokens
// itself is passed on unchanged.
core::Result<void> restoreTokens(catalog::OxaManager& tm, const std::string& text) {
  // Refused before anything is written: the store and the configurations
  // stay as they are when the archived values could not be written safely.
  auto refused = [](const core::Error& e) {
    return std::unexpected(
        e.wrapped_as(fmt::format("{}; {}", e.text(), setup::kTokensLeftAsTheyWere)));
  };
  auto pair = setup::ParseTokenStore(text);
  if (pair.Access.empty() || pair.Refresh.empty())
    return refused(core::Error("archived token file lacks the access or the refresh token"));
  if (auto r = setup::CheckTokenPair(pair, "archived token file"); !r) return refused(r.error());
  // The store and every configuration as one change: all of them or none.
  return setup::insertTokens(tm, pair, setup::StoreUpdate{text, true});
}

namespace restore {

// Without a safety dump the database is not touched, since there would be nothing to put back.
// With n = 2 the dump is safety-2.archive.gz in the staging directory, so each database of a
// restore needs its own n.
void RestoreStagedMongo(Undo& undo, const StagedMongo& s, size_t n) {
  std::string part = "mongo " + s.label;
  console::Stepf("Restoring MongoDB database {}", s.label);
  auto safety = takeMongoSafety(s.label, fmt::format("{}/safety-{}.archive.gz", undo.Staging(), n));
  YieldToInterrupt();
  if (!safety) {
    console::Warnf("Failed to restore mongo {}: {} — keeping its current data", s.label,
                   safety.error().text());
    undo.Kept(part, safety.error().wrap("failed to restore " + part));
    return;
  }
  // Until it is restored or put back, an interrupt puts it back.
  undo.Working(*safety);
  auto restored = restoreMongoFromFile(s.label, s.path);
  // Runs while Working still holds the safety dump; clearing that first would leave an interrupt
  // nothing to put back.
  YieldToInterrupt();
  if (restored) {
    undo.Working(std::nullopt);
    console::Successf("Restored mongo {}", s.label);
    undo.Restored(part);
    return;
  }
  std::string kept_how;
  auto back = putBackMongo(*safety);
  YieldToInterrupt();
  // A database that did not exist before has no content to return to; for it, undoing means
  // dropping it.
  if (back) {
    console::Warnf("Failed to restore mongo {}: {} — {}", s.label, restored.error().text(),
                   safety->existed ? "put its previous content back"
                                   : "dropped it again, as it did not exist before");
    kept_how = safety->existed ? "its previous content was put back"
                               : "it was dropped again, as it did not exist before";
  } else {
    // When there was previous content, its dump lies in the staging directory, which therefore has
    // to stay.
    undo.KeepStaging();
    console::Errorf(
        "Failed to restore mongo {}: {}; putting its previous content back failed "
        "too: {}",
        s.label, restored.error().text(), back.error().text());
    ExplainPutBack(*safety);
    kept_how = "putting its previous content back failed: " + back.error().text() +
               (safety->existed ? "; its safety dump is " + safety->dump : "");
  }
  // Cleared on both outcomes: the attempt to put back is over, and an interrupt must not start it
  // again.
  undo.Working(std::nullopt);
  undo.Kept(part, restored.error().wrapped_as(fmt::format("failed to restore {}: {}; {}", part,
                                                          restored.error().text(), kept_how)));
}

void RestoreTokenText(Undo& undo, catalog::OxaManager& tm, const std::string& text) {
  console::Stepf("Restoring tokens file");
  auto r = restoreTokens(tm, text);
  YieldToInterrupt();
  if (!r) {
    console::Warnf("Failed to restore tokens: {}", r.error().text());
    undo.Kept("tokens", r.error().wrap("failed to restore tokens"));
    return;
  }
  console::Successf("Tokens file restored");
  undo.Restored("tokens");
}

void ResetKeysOfRestoredMain(Undo& undo, bool reset_auth_keys) {
  if (!reset_auth_keys) {
    console::Infof("Skipping authkey reset (--no-reset-authkeys)");
    return;
  }
  auto r = resetAuthKeys();
  YieldToInterrupt();
  // Called whether the reset worked or not; a failure is only a warning.
  undo.ResetDone();
  if (!r)
    console::Warnf("Failed to reset authkeys: {}", r.error().text());
  else
    console::Successf("Reset device authkeys");
}

}  // namespace restore
}  // namespace backup
