#include "backup/db_commands.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace backup {
namespace {

constexpr std::string_view kPlatformRole = "balo-oxa";

// An empty text gives two quotes, and a'b with ' as the quote gives 'a''b'. Backslashes pass
// unchanged, which PostgreSQL reads literally while standard_conforming_strings is on, its
// default.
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
  return core::SingleQuote(s);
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
  // Connection strings have quoting rules of their own: a backslash goes before ' and \, where SQL
  // would double the quote. The name a=b becomes dbname='a=b', and an empty name also comes this
  // way, as dbname=''.
  std::string v = "dbname='";
  for (char c : db) {
    if (c == '\'' || c == '\\') v += '\\';
    v += c;
  }
  v += "'";
  return v;
}

std::string pgDumpCommand(std::string_view db) {
  // Ownership is left out of the dump, so the objects belong to the role that loads them, which
  // pgLoadCommand sets. The excluded table keeps its definition and loses just its rows.
  return "pg_dump --no-owner --exclude-table-data=device_stat_channel " +
         shellWord(pgDatabaseArg(db));
}

std::string pgExistsCommand(std::string_view db) {
  // With -tA psql prints a bare 1 or nothing. For the name o'x the SQL literal is 'o''x', and
  // shellWord then rewrites those quotes again inside the one shell word.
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

std::string pgSettingsCommand(std::string_view db) {
  // "default" when the database has the cluster's defaults (template1's), so
  // a plain createdb recreates it; no row when it does not exist.
  return "psql -d postgres -tAc " +
         shellWord(
             "SELECT CASE WHEN (d.encoding, d.datcollate, d.datctype) IS NOT DISTINCT FROM "
             "(t.encoding, t.datcollate, t.datctype) THEN 'default' ELSE "
             "pg_encoding_to_char(d.encoding) || '|' || d.datcollate || '|' || d.datctype END "
             "FROM pg_database d, pg_database t WHERE t.datname = 'template1' AND d.datname = " +
             sqlLiteral(db));
}

std::optional<DBSettings> parseDBSettings(std::string_view out) {
  auto line = core::Trim(out);
  if (line == "default") return DBSettings{};
  auto a = line.find('|');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = line.find('|', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  DBSettings s{std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
               std::string(line.substr(b + 1))};
  if (s.encoding.empty() || s.collate.empty() || s.ctype.empty()) return std::nullopt;
  return s;
}

std::string pgCreateCommand(std::string_view db, const DBSettings& settings) {
  std::string create = "createdb ";
  if (!settings.encoding.empty()) {
    // Same encoding and locale as before: template0 is the only template
    // that accepts any of them.
    create += "-E " + shellWord(settings.encoding) + " -T template0 ";
    if (!settings.collate.empty()) create += shellWord("--lc-collate=" + settings.collate) + " ";
    if (!settings.ctype.empty()) create += shellWord("--lc-ctype=" + settings.ctype) + " ";
  }
  // createdb takes the new name itself (no connection string), so only an
  // option-like name needs the end-of-options marker.
  std::string name = shellWord(db);
  if (!db.empty() && db.front() == '-') name = "-- " + name;
  return create + "-O " + std::string(kPlatformRole) + " " + name;
}

std::string pgLoadCommand(std::string_view db) {
  return "psql -U " + std::string(kPlatformRole) + " -q -v ON_ERROR_STOP=on " +
         shellWord(pgDatabaseArg(db));
}

std::string pgResetAuthKeysCommand() {
  // There is no WHERE clause, so the key of every device row is cleared.
  return "psql -d balo-oxa -c \"UPDATE device SET authkey = NULL;\"";
}

std::string pgSizeCommand(const std::vector<std::string>& dbs) {
  std::string list;
  for (const auto& db : dbs) list += (list.empty() ? "" : ", ") + sqlLiteral(db);
  // As in pgPlacementCommand, NULL keeps the list valid; the sum over no rows is then NULL and
  // coalesce prints 0, which parseByteCount accepts.
  if (list.empty()) list = "NULL";
  return "psql -d postgres -tAc " +
         shellWord(
             "SELECT coalesce(sum(pg_database_size(datname)), 0) FROM pg_database "
             "WHERE datname IN (" +
             list + ")");
}

std::string mongoSizeScript(const std::vector<std::string>& dbs) {
  // A JSON array of strings is also a JavaScript one, quoted the same way.
  std::string names = nlohmann::json(dbs).dump();
  // The script is not quoted for the shell; that is left to the caller. Starting the reduce at 0
  // gives 0 when no name matches. dump() throws on a name that is not valid UTF-8.
  return "var names = " + names +
         "; db.adminCommand({listDatabases: 1}).databases"
         ".filter(function (d) { return names.indexOf(d.name) >= 0; })"
         ".reduce(function (sum, d) { return sum + d.sizeOnDisk; }, 0)";
}

std::optional<uint64_t> parseByteCount(std::string_view out) {
  auto t = core::Trim(out);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also accepts "inf" and "nan", hence the isfinite test, and comparing the end
  // refuses trailing text. The upper bound stays below 2^64, about 1.845e19, because converting a
  // larger double to uint64_t is undefined. "1.5e9" gives 1500000000, and a fraction is cut off.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || v < 0 ||
      v >= 1.8e19)
    return std::nullopt;
  return static_cast<uint64_t>(v);
}

bool mongoNamesHold(std::string_view output, std::string_view db) {
  // Whole pieces are compared, so oxa is not found in a list that holds just oxa-test.
  for (const auto& piece : core::SplitKeep(core::Trim(output), ','))
    if (core::Trim(piece) == db) return true;
  return false;
}

}  // namespace backup
