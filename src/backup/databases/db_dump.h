// One database at a time between the local PostgreSQL or MongoDB server and a
// compressed file or stream, through the databases' own client programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/databases/copy_rows.h"
#include "backup/databases/db_commands.h"
#include "backup/format/archive.h"
#include "core/error.h"

namespace backup {

// `rows`, when set, receives each table's data rows, counted on the way.
core::Result<void> dumpPostgresDB(const std::string& db, const std::string& out_path,
                                  TableRows* rows = nullptr);
core::Result<bool> postgresDBExists(const std::string& db);
// A dump loaded into the side database of `db`, ready to be switched in.
struct SideLoad {
  std::string db, side, retired;
  bool live_exists = false;
  std::chrono::milliseconds took{};  // from the side database's creation to its hand-over
};
// Creates the side database of `db` as the live one was made (or as install
// makes one, when there is none), loads the dump into it as the load role,
// then gives it and what the dump made to the platform role, with the live
// database's privileges, settings, connection limit and comment; the live
// database is not touched. On failure the load role may be left: it goes
// with dropLoadRole once the side database is dropped. `gz` yields the gzip-compressed plain-SQL
// dump. `creating` is told the side database's name before it is created. When the load fails
// because the dump itself could not be read (a broken stream, a wrong checksum) rather than because
// psql or the server failed, *damaged is set. `gz_size` is the compressed dump's length (0:
// unknown), which the progress display measures against.
core::Result<SideLoad> loadPostgresSide(const std::string& db, const ByteSource& gz,
                                        const std::function<void(const std::string&)>& creating,
                                        bool* damaged = nullptr, uint64_t gz_size = 0);
// Drops a database if it exists, ending the sessions still connected to it.
core::Result<void> dropPostgresDB(const std::string& db);
// Drops the role dumps are loaded as, if it exists; it must own nothing by
// then (its side databases are dropped first).
core::Result<void> dropLoadRole();
// The side and retired databases that restores left behind.
core::Result<std::vector<std::string>> findRestoreLeftovers();
// In one transaction: each live database to its retired name, each side
// database into its place. All of them or none.
core::Result<void> switchPostgresDBs(const std::vector<SideLoad>& loads);
// Where the cluster keeps `dbs` and their sizes, for the free-space check.
core::Result<DBPlacement> postgresPlacement(const std::vector<std::string>& dbs);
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
// Restores the namespaces of `db`, and only those, from `archive`: the
// mongodump archive, still gzip-compressed.
// `limit` bounds mongorestore's run (none: it runs as long as it takes).
core::Result<void> restoreMongoDBStream(
    const std::string& db, const ByteSource& archive, uint64_t archive_size = 0,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The same into database `copy` instead (its namespaces renamed on the way).
core::Result<void> restoreMongoCopyStream(const std::string& db, const std::string& copy,
                                          const ByteSource& archive, uint64_t archive_size = 0);
core::Result<void> dropMongoDB(const std::string& db);
// Each table's rows, keyed as a dump names the table (count(*) of each; they
// scale with the data and have no limit).
core::Result<TableRows> countPostgresRows(const std::string& db);
// Each collection's documents.
core::Result<TableRows> countMongoDocuments(const std::string& db);

}  // namespace backup
