// A MongoDB database cannot be restored beside the live one and switched in:
// its current content is dumped first (as a backup dumps it), and put back
// when the restore fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"

namespace backup {

// The current content of one database, kept while its restore runs.
struct MongoSafety {
  std::string db;
  std::string dump;  // the safety dump; empty when the database did not exist
  bool existed = false;
};

// Dumps the current content of `db` to `safety_path` (only when the database
// exists). An error means nothing was changed.
core::Result<MongoSafety> takeMongoSafety(const std::string& db, const std::string& safety_path);
// Restores `db`, and no other database, from a staged mongodump archive
// (gzip-compressed).
core::Result<void> restoreMongoFromFile(const std::string& db, const std::string& staged_path);
// Restores the namespaces of `db` from a staged archive into database
// `copy`; `db` itself is not touched.
core::Result<void> restoreMongoCopyFromFile(const std::string& db, const std::string& copy,
                                            const std::string& staged_path);
// Puts back what `safety` kept: its dump restored, or the database dropped
// when it did not exist before. `limit` bounds the restore of the dump.
core::Result<void> putBackMongo(const MongoSafety& safety,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace backup
