#include "backup/db_commands.h"

#include "core/text.h"

namespace backup {
namespace {

constexpr std::string_view kPlatformRole = "balo-oxa";

std::string Doubled(std::string_view s, char q) {
  std::string r(1, q);
  for (char c : s) {
    if (c == q) r += q;
    r += c;
  }
  r += q;
  return r;
}

// psql -c takes the SQL as one word.
std::string PsqlPostgres(const std::string& sql) {
  return "psql -d postgres -c " + shellWord(sql);
}

}  // namespace

std::string shellWord(std::string_view s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  r += "'";
  return r;
}

std::string sqlIdentifier(std::string_view s) {
  return Doubled(s, '"');
}

std::string sqlLiteral(std::string_view s) {
  return Doubled(s, '\'');
}

std::string pgDatabaseArg(std::string_view db) {
  // libpq reads a database argument holding '=' or starting with a URI
  // prefix as connection settings, and the option parser one starting with
  // '-' as an option; a name from an archive must do neither.
  bool plain = !db.empty() && db.front() != '-' && db.find('=') == std::string_view::npos &&
               !core::StartsWith(db, "postgresql://") && !core::StartsWith(db, "postgres://");
  if (plain) return std::string(db);
  std::string v = "dbname='";
  for (char c : db) {
    if (c == '\'' || c == '\\') v += '\\';
    v += c;
  }
  v += "'";
  return v;
}

std::string pgDumpCommand(std::string_view db) {
  return "pg_dump --no-owner --exclude-table-data=device_stat_channel " +
         shellWord(pgDatabaseArg(db));
}

std::string pgExistsCommand(std::string_view db) {
  return "psql -tAc " + shellWord("SELECT 1 FROM pg_database WHERE datname=" + sqlLiteral(db));
}

std::string pgCloseConnectionsCommand(std::string_view db) {
  return PsqlPostgres("REVOKE CONNECT ON DATABASE " + sqlIdentifier(db) +
                      " FROM PUBLIC; SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                      "WHERE datname = " +
                      sqlLiteral(db) + " AND pid <> pg_backend_pid();");
}

std::string pgDropCommand(std::string_view db) {
  return PsqlPostgres("DROP DATABASE IF EXISTS " + sqlIdentifier(db) + ";");
}

std::string pgCreateCommand(std::string_view db) {
  // createdb takes the new name itself (no connection string), so only an
  // option-like name needs the end-of-options marker.
  std::string name = shellWord(db);
  if (!db.empty() && db.front() == '-') name = "-- " + name;
  return "createdb -O " + std::string(kPlatformRole) + " " + name;
}

std::string pgLoadCommand(std::string_view db) {
  return "psql -U " + std::string(kPlatformRole) + " -q -v ON_ERROR_STOP=on " +
         shellWord(pgDatabaseArg(db));
}

std::string pgResetAuthKeysCommand() {
  return "psql -d balo-oxa -c \"UPDATE device SET authkey = NULL;\"";
}

bool mongoNamesHold(std::string_view output, std::string_view db) {
  for (const auto& piece : core::SplitKeep(core::Trim(output), ','))
    if (core::Trim(piece) == db) return true;
  return false;
}

}  // namespace backup
