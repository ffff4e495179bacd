// The command texts run as the postgres account and the SQL inside them.
// Every value is quoted, so a database name is always one shell word and one
// SQL identifier or literal, whatever it holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backup {

// Single quotes around the whole value, each inner ' as '\''.
std::string shellWord(std::string_view s);
// "name" with each inner " doubled.
std::string sqlIdentifier(std::string_view s);
// 'text' with each inner ' doubled.
std::string sqlLiteral(std::string_view s);
// The database argument of psql and pg_dump: the plain name, unless they
// would read it as a connection string or an option; then a connection
// string that names just that database.
std::string pgDatabaseArg(std::string_view db);

std::string pgDumpCommand(std::string_view db);
std::string pgExistsCommand(std::string_view db);
std::string pgCloseConnectionsCommand(std::string_view db);
std::string pgDropCommand(std::string_view db);
// How a database was created, so it can be created again the same way.
struct DBSettings {
  std::string encoding, collate, ctype;
};
std::string pgSettingsCommand(std::string_view db);
// What pgSettingsCommand printed: "ENC|COLLATE|CTYPE", or empty settings for
// "default"; nothing when there was no row (no such database).
std::optional<DBSettings> parseDBSettings(std::string_view out);
// Empty settings: createdb's own defaults.
std::string pgCreateCommand(std::string_view db, const DBSettings& settings = {});
std::string pgLoadCommand(std::string_view db);
std::string pgResetAuthKeysCommand();
// Prints the summed on-disk size in bytes of those of `dbs` that exist.
std::string pgSizeCommand(const std::vector<std::string>& dbs);
// The same for MongoDB, as a shell script for --eval.
std::string mongoSizeScript(const std::vector<std::string>& dbs);
// A byte count as those print it (mongosh may print a float); nothing for
// anything else.
std::optional<uint64_t> parseByteCount(std::string_view out);

// Whether the comma-separated list printed by the MongoDB shell holds `db`
// exactly.
bool mongoNamesHold(std::string_view output, std::string_view db);

}  // namespace backup
