// One database at a time between the local PostgreSQL or MongoDB server and a
// compressed file or stream, through the databases' own client programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "core/error.h"

namespace backup {

core::Result<void> dumpPostgresDB(const std::string& db, const std::string& out_path);
core::Result<bool> postgresDBExists(const std::string& db);
// `gz` yields the gzip-compressed plain-SQL dump, `gz_size` bytes long (0:
// unknown), which the progress display measures against.
core::Result<void> restorePostgresDBStream(const std::string& db, const ByteSource& gz,
                                           uint64_t gz_size = 0);
core::Result<void> resetAuthKeys();
// Before a restore changes anything: PostgreSQL answers a trivial query as
// the platform role, and psql can load dumps in restricted mode.
core::Result<void> checkPostgresReady();
// The MongoDB shell's ping.
core::Result<void> checkMongoReady();
// On-disk size in bytes of those of `dbs` that exist, for space estimates.
core::Result<uint64_t> postgresDatabasesSize(const std::vector<std::string>& dbs);
core::Result<uint64_t> mongoDatabasesSize(const std::vector<std::string>& dbs);

core::Result<std::string> mongoShellBinary();
core::Result<bool> mongoDBExists(const std::string& db);
core::Result<void> dumpMongoDB(const std::string& db, const std::string& out_path);
// `archive` yields the mongodump archive, still gzip-compressed.
core::Result<void> restoreMongoDBStream(const ByteSource& archive, uint64_t archive_size = 0);

}  // namespace backup
