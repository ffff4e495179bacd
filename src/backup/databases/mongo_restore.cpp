/*
 * Restores one MongoDB database from staged files and can undo it. takeMongoSafety runs before the
 * restore, and the MongoSafety it returns is what putBackMongo needs afterwards: `existed` decides
 * between dropping alone and dropping plus reloading `dump`. Files are handed on as pull sources,
 * read in pieces as the receiver asks for them.
 */
#include "backup/databases/mongo_restore.h"

#include "backup/archive/file_reader.h"
#include "backup/databases/db_dump.h"

namespace backup {
namespace {

core::Result<void> RestoreFrom(const std::string& db, const std::string& path,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  auto file = archive::FileReader::OpenRegular(path);
  if (!file) return std::unexpected(file.error());
  auto size = file->Size();
  // The source borrows `file`, so it must not be used after this function returns. A size that
  // cannot be read is passed as 0, unknown, rather than failing the restore.
  return restoreMongoDBStream(
      db, [&](char* buf, size_t cap) -> core::Result<size_t> { return file->Read(buf, cap); },
      size ? *size : 0, limit);
}

}  // namespace

core::Result<MongoSafety> takeMongoSafety(const std::string& db, const std::string& safety_path) {
  MongoSafety safety{.db = db};
  auto exists = mongoDBExists(db);
  // Taking a failed check for absence would let putBackMongo drop a live database with no dump to
  // reload.
  if (!exists) return core::Wrapf(exists.error(), "safety dump: cannot check existence: {}");
  safety.existed = *exists;
  if (!safety.existed) return safety;
  if (auto r = dumpMongoDB(db, safety_path); !r) return core::Wrapf(r.error(), "safety dump: {}");
  safety.dump = safety_path;
  return safety;
}

core::Result<void> restoreMongoFromFile(const std::string& db, const std::string& staged_path) {
  return RestoreFrom(db, staged_path);
}

core::Result<void> restoreMongoCopyFromFile(const std::string& db, const std::string& copy,
                                            const std::string& staged_path) {
  auto file = archive::FileReader::OpenRegular(staged_path);
  if (!file) return std::unexpected(file.error());
  auto size = file->Size();
  return restoreMongoCopyStream(
      db, copy, [&](char* buf, size_t cap) -> core::Result<size_t> { return file->Read(buf, cap); },
      size ? *size : 0);
}

core::Result<void> putBackMongo(const MongoSafety& safety,
                                std::optional<std::chrono::milliseconds> limit) {
  // What the failed restore added must go too: mongorestore --drop replaces
  // only the collections its archive holds.
  if (auto r = dropMongoDB(safety.db); !r) return core::Wrapf(r.error(), "drop: {}");
  if (!safety.existed) return {};
  return RestoreFrom(safety.db, safety.dump, limit);
}

}  // namespace backup
