/*
 * Builds the shell commands, SQL and MongoDB scripts that dump, create, load, swap and measure
 * databases, and parses what they print; it runs nothing itself. Values are quoted from the inside
 * out: first for SQL, a connection string or JavaScript, then as one shell word. The scripts of a
 * PostgreSQL restore build on one another: the load role must exist before the load connects as
 * it, the finishing script hands its objects over and drops it, and the switch script then renames
 * the side database to the live name. RestrictedLoadInput filters the dump text on its way to psql
 * and is the one part that keeps state between calls.
 */
#include "backup/databases/db_commands.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "backup/databases/mongo_names.h"
#include "core/text.h"

namespace backup {
namespace {

// Doubling is SQL's own escape: `a"b` with a double quote becomes `"a""b"`. Backslashes stay as
// they are, which for literals relies on standard_conforming_strings being on, PostgreSQL's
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

namespace {

// A value in a libpq connection string.
std::string ConnValue(std::string_view s) {
  // libpq escapes with a backslash where SQL doubles the quote, so sqlLiteral would not do here:
  // `it's` becomes `'it\'s'`.
  std::string v = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') v += '\\';
    v += c;
  }
  v += "'";
  return v;
}

}  // namespace

std::string pgDatabaseArg(std::string_view db) {
  // libpq reads a database argument holding '=' or starting with a URI
  // prefix as connection settings, and the option parser one starting with
  // '-' as an option; a name from an archive must do neither.
  bool plain = !db.empty() && db.front() != '-' && db.find('=') == std::string_view::npos &&
               !core::StartsWith(db, "postgresql://") && !core::StartsWith(db, "postgres://");
  if (plain) return std::string(db);
  // `a=b` becomes `dbname='a=b'`, and an empty name `dbname=''`. The result still needs shellWord,
  // as its quotes are meant for libpq and not for the shell.
  return "dbname=" + ConnValue(db);
}

std::string pgDumpCommand(std::string_view db) {
  // The excluded table is still created by the dump; just its rows are left out. With --no-owner
  // the objects belong to whichever role loads them.
  return "pg_dump --no-owner --exclude-table-data=device_stat_channel " +
         shellWord(pgDatabaseArg(db));
}

std::string pgExistsCommand(std::string_view db) {
  return "psql -tAc " + shellWord("SELECT 1 FROM pg_database WHERE datname=" + sqlLiteral(db));
}

std::string pgSettingsCommand(std::string_view db) {
  // Whole rows go out through to_jsonb, so columns that exist in some server versions only need
  // not be named. For an unknown database the subquery is NULL and "database" becomes JSON null,
  // while template1 and the port are still reported; parseDBState relies on that.
  std::string live = "(SELECT d FROM pg_database d WHERE d.datname = " + sqlLiteral(db) + ")";
  return "psql -X -d postgres -tAc " +
         shellWord("SELECT json_build_object('database', to_jsonb(" + live + "), 'encoding', " +
                   "pg_encoding_to_char((" + live + ").encoding), 'tablespace', (SELECT spcname " +
                   "FROM pg_tablespace s WHERE s.oid = (" + live + ").dattablespace), " +
                   "'template1', to_jsonb(t), 'template1_encoding', " +
                   "pg_encoding_to_char(t.encoding), 'port', current_setting('port')) " +
                   "FROM pg_database t WHERE t.datname = 'template1'");
}

namespace {

// A missing key, a JSON null and a value of another type all become the empty string.
std::string Text(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The creation settings of a pg_database row; which columns exist depends on
// the server's version (providers since 15, ICU rules since 16, the
// provider-neutral locale column since 17). Nothing when one it needs is
// missing.
core::Result<std::optional<DBSettings>> SettingsOf(const nlohmann::json& d,
                                                   const nlohmann::json& encoding) {
  // Three outcomes must be kept apart by the caller: an error for a provider it can't handle,
  // nullopt when encoding, collation or ctype is missing, and otherwise the settings.
  DBSettings s;
  s.encoding = encoding.is_string() ? encoding.get<std::string>() : std::string();
  s.collate = Text(d, "datcollate");
  s.ctype = Text(d, "datctype");
  if (s.encoding.empty() || s.collate.empty() || s.ctype.empty()) return std::nullopt;
  std::string provider = Text(d, "datlocprovider");
  if (provider == "c") {
    s.provider = "libc";
  } else if (provider == "i") {
    s.provider = "icu";
  } else if (provider == "b") {
    // A server without the datlocprovider column leaves the provider empty, and pgCreateCommand
    // then passes no provider option. A column that is there but holds an unknown code, or no
    // text, is an error.
    s.provider = "builtin";
  } else if (!provider.empty() || d.contains("datlocprovider")) {
    return core::Failf("unknown locale provider {}", core::Quote(provider));
  }
  s.locale = Text(d, "datlocale");
  // The newer column name wins; the ICU one is the fallback for servers that lack it.
  if (s.locale.empty()) s.locale = Text(d, "daticulocale");
  if (s.provider != "libc" && !s.provider.empty() && s.locale.empty())
    return core::Failf("locale provider {} without a locale", s.provider);
  s.icu_rules = Text(d, "daticurules");
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

core::Result<ServerDBState> parseDBState(std::string_view out) {
  auto line = core::Trim(out);
  auto bad = [&] {
    return core::Failf("unexpected database settings {}", core::Quote(std::string(line)));
  };
  // With exceptions off, broken JSON gives a discarded value, which is no object and so ends in
  // bad() like other unexpected output.
  auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("database") || !j.contains("template1") ||
      !j["template1"].is_object() || !j.contains("port") || !j["port"].is_string())
    return bad();
  ServerDBState state;
  state.port = j["port"].get<std::string>();
  // The port is sent as text: "5432" passes, while an empty string or "54a" is refused.
  if (!AllDigits(state.port)) return bad();
  auto t = SettingsOf(j["template1"], j.value("template1_encoding", nlohmann::json()));
  if (!t) return core::Wrapf(t.error(), "template1: {}");
  if (!*t) return bad();
  state.template1 = **t;
  const auto& d = j["database"];
  // Null means the database does not exist, which is a valid answer: `live` stays unset. This has
  // to come before the tablespace check, as that field is null too in this case.
  if (d.is_null()) return state;
  if (!d.is_object() || !j.contains("tablespace") || !j["tablespace"].is_string()) return bad();
  auto s = SettingsOf(d, j.value("encoding", nlohmann::json()));
  if (!s) return std::unexpected(s.error());
  if (!*s) return bad();
  DBState live{.settings = **s, .tablespace = {}};
  // The default tablespace is left empty, and an empty tablespace makes pgCreateCommand omit -D.
  if (auto space = j["tablespace"].get<std::string>(); space != "pg_default")
    live.tablespace = space;
  state.live = live;
  return state;
}

std::string pgCreateCommand(std::string_view db, const DBSettings& settings,
                            std::string_view tablespace, std::string_view owner) {
  std::string create = "createdb ";
  if (!tablespace.empty()) create += "-D " + shellWord(tablespace) + " ";
  // Name and value form a single shell word, such as `'--lc-collate=C'`, so a value that starts
  // with '-' can't be taken for another option.
  auto option = [&](std::string_view name, const std::string& value) {
    create += shellWord(std::string(name) + "=" + value) + " ";
  };
  // template0 is the only template that takes any encoding and locale.
  create += "-T template0 ";
  if (!settings.encoding.empty()) create += "-E " + shellWord(settings.encoding) + " ";
  if (!settings.collate.empty()) option("--lc-collate", settings.collate);
  if (!settings.ctype.empty()) option("--lc-ctype", settings.ctype);
  if (!settings.provider.empty()) option("--locale-provider", settings.provider);
  if (settings.provider == "icu") option("--icu-locale", settings.locale);
  if (settings.provider == "builtin") option("--builtin-locale", settings.locale);
  if (!settings.icu_rules.empty()) option("--icu-rules", settings.icu_rules);
  // createdb takes the new name itself (no connection string), so only an
  // option-like name needs the end-of-options marker.
  std::string name = shellWord(db);
  if (!db.empty() && db.front() == '-') name = "-- " + name;
  return create + "-O " + shellWord(owner) + " " + name;
}

std::string pgLoadCommand(std::string_view db, std::string_view port) {
  // The database name passes two layers, ConnValue for libpq and shellWord for the shell. No
  // password appears in the command, so libpq must get it elsewhere, for example from PGPASSWORD;
  // with -w psql fails instead of waiting at a prompt. ON_ERROR_STOP ends the load at the first
  // failing statement.
  std::string conn = "host=127.0.0.1 port=" + ConnValue(port) + " dbname=" + ConnValue(db) +
                     " user=" + ConnValue(kLoadRole) + " sslmode=disable gssencmode=disable";
  return "PGOPTIONS='-c synchronous_commit=off -c maintenance_work_mem=256MB' psql -X -w -q -v "
         "ON_ERROR_STOP=on " +
         shellWord(conn);
}

// The SET lines must precede CREATE ROLE in the same session, since they affect only what follows
// them. PostgreSQL accepts the pg_stat_statements setting even when that module is not loaded,
// because a dotted name is taken as a custom parameter.
std::string pgCreateLoadRoleScript(std::string_view password) {
  // The password is in the statement: no log line may carry it.
  return "SET log_statement = 'none';\n"
         "SET log_min_duration_statement = -1;\n"
         "SET log_min_error_statement = 'panic';\n"
         "SET pg_stat_statements.track_utility = off;\n"
         "SET password_encryption = 'scram-sha-256';\n"
         "CREATE ROLE " +
         sqlIdentifier(kLoadRole) +
         " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS "
         "CONNECTION LIMIT 1 PASSWORD " +
         sqlLiteral(password) + ";\n";
}

std::string pgScriptCommand(std::string_view db) {
  // A side database's own settings could point the search path at the
  // dump's functions: ours are the catalog's.
  return "PGOPTIONS='-c search_path=pg_catalog' psql -X -q -v ON_ERROR_STOP=1 -d " +
         shellWord(pgDatabaseArg(db));
}

std::string pgHandOverScript() {
  // The order matters: DROP OWNED drops whatever the role still owns, so without REASSIGN first it
  // would delete the loaded tables. After it, what remains to remove is mainly the privileges
  // granted to the role. Both statements act on the objects of the connected database, so this has
  // to run inside the side database.
  return "REASSIGN OWNED BY " + sqlIdentifier(kLoadRole) + " TO " + sqlIdentifier(kPlatformRole) +
         ";\nDROP OWNED BY " + sqlIdentifier(kLoadRole) + ";\n";
}

// The third argument of set_config limits a setting to the transaction, hence BEGIN before it. A
// missing side database raises an error through STRICT. A missing live one leaves `src` null: no
// settings are copied, the connection limit becomes -1, the comment is cleared and the privileges
// return to the default. Grants that the live owner held go to the platform role instead. DROP
// ROLE follows the commit and succeeds only if the role no longer owns anything or holds
// privileges, so pgHandOverScript must have run before.
std::string pgPropertiesScript(std::string_view live, std::string_view side) {
  // The names reach the block as settings, so no name can end its quoting.
  return "BEGIN;\nSELECT set_config('oxa_ctl.live', " + sqlLiteral(live) +
         ", true), set_config('oxa_ctl.side', " + sqlLiteral(side) +
         ", true), set_config('oxa_ctl.owner', " + sqlLiteral(kPlatformRole) + ", true);\n" +
         R"(DO $oxa_ctl$
DECLARE
  side_name text := current_setting('oxa_ctl.side');
  owner_name text := current_setting('oxa_ctl.owner');
  side_oid oid;
  src record;
  e record;
BEGIN
  SELECT oid INTO STRICT side_oid FROM pg_database WHERE datname = side_name;
  SELECT oid, datdba, datacl, datconnlimit INTO src FROM pg_database
    WHERE datname = current_setting('oxa_ctl.live');
  -- Settings of the database and of roles in it, copied as stored: a value
  -- cannot always be written back as SQL the way it was set.
  DELETE FROM pg_db_role_setting WHERE setdatabase = side_oid;
  INSERT INTO pg_db_role_setting (setdatabase, setrole, setconfig)
    SELECT side_oid, setrole, setconfig FROM pg_db_role_setting WHERE setdatabase = src.oid;
  EXECUTE format('ALTER DATABASE %I WITH ALLOW_CONNECTIONS true IS_TEMPLATE false '
                 'CONNECTION LIMIT %s', side_name, coalesce(src.datconnlimit, -1));
  EXECUTE format('COMMENT ON DATABASE %I IS %L', side_name,
                 shobj_description(src.oid, 'pg_database'));
  -- Privileges: whatever the load granted goes, then the live ones come.
  FOR e IN SELECT DISTINCT a.grantee FROM pg_database d, aclexplode(d.datacl) a
      WHERE d.oid = side_oid AND a.grantee <> d.datdba LOOP
    EXECUTE format('REVOKE ALL ON DATABASE %I FROM %s CASCADE', side_name,
                   CASE WHEN e.grantee = 0 THEN 'PUBLIC'
                        ELSE quote_ident(pg_get_userbyid(e.grantee)) END);
  END LOOP;
  IF src.datacl IS NULL THEN
    UPDATE pg_database SET datacl = NULL WHERE oid = side_oid;
  ELSE
    EXECUTE format('REVOKE ALL ON DATABASE %I FROM PUBLIC, %I', side_name, owner_name);
    FOR e IN SELECT a.grantee, a.privilege_type, a.is_grantable FROM aclexplode(src.datacl) a LOOP
      EXECUTE format('GRANT %s ON DATABASE %I TO %s%s', e.privilege_type, side_name,
                     CASE WHEN e.grantee = src.datdba THEN quote_ident(owner_name)
                          WHEN e.grantee = 0 THEN 'PUBLIC'
                          ELSE quote_ident(pg_get_userbyid(e.grantee)) END,
                     CASE WHEN e.is_grantable THEN ' WITH GRANT OPTION' ELSE '' END);
    END LOOP;
  END IF;
END
$oxa_ctl$;
COMMIT;
)" + "DROP ROLE " +
         sqlIdentifier(kLoadRole) + ";\n";
}

std::string pgFinishLoadScript(std::string_view live, std::string_view side) {
  // The first half works in the side database, the second in postgres. `\connect` is a psql
  // command, so the script has to be read by psql as input and can't be sent to the server as
  // plain SQL.
  return pgHandOverScript() + "\\connect postgres\n" + pgPropertiesScript(live, side);
}

std::string pgDropLoadRoleCommand() {
  // IF EXISTS lets this run after pgPropertiesScript has already dropped the role. The drop still
  // fails while the role owns objects.
  return "psql -X -d postgres -c " +
         shellWord("DROP ROLE IF EXISTS " + sqlIdentifier(kLoadRole) + ";");
}

namespace {

core::Result<std::string> Suffixed(std::string_view db, std::string_view suffix) {
  if (db.empty()) return core::Fail("empty database name");
  if (endsLikeRestoreName(db))
    return core::Failf("database name {} ends like the side copies of a restore",
                       core::Quote(std::string(db)));
  // The length is counted in bytes, as PostgreSQL's own limit is; it cuts longer names short,
  // which could make two names equal. The limit in the message uses the longer suffix, so it holds
  // for the side name and the retired name alike.
  if (db.size() + suffix.size() > kMaxDBName)
    return core::Failf(
        "database name {} is too long to be restored beside the live database (at most {} bytes)",
        core::Quote(std::string(db)),
        kMaxDBName - std::max(kSideSuffix.size(), kRetiredSuffix.size()));
  return std::string(db) + std::string(suffix);
}

}  // namespace

core::Result<std::string> sideDBName(std::string_view db) {
  return Suffixed(db, kSideSuffix);
}

core::Result<std::string> retiredDBName(std::string_view db) {
  return Suffixed(db, kRetiredSuffix);
}

bool endsLikeRestoreName(std::string_view name) {
  return name.ends_with(kSideSuffix) || name.ends_with(kRetiredSuffix);
}

// Two databases times two suffixes give four fixed names. The list is never empty, so
// pgLeftoversCommand needs no stand-by value for its IN list.
std::vector<std::string> restoreLeftoverNames() {
  std::vector<std::string> names;
  for (std::string_view db : {kMainDB, kVodDB})
    for (std::string_view suffix : {kSideSuffix, kRetiredSuffix})
      names.push_back(std::string(db) + std::string(suffix));
  return names;
}

std::string pgLeftoversCommand() {
  // json_agg over no rows is NULL, which psql would print as an empty line; coalesce turns it into
  // `[]`, so that parseNameList reads "none found" as an empty list and not as an error.
  std::string list;
  for (const auto& n : restoreLeftoverNames()) list += (list.empty() ? "" : ", ") + sqlLiteral(n);
  return "psql -X -d postgres -tAc " +
         shellWord(
             "SELECT coalesce(json_agg(datname ORDER BY datname), '[]') FROM pg_database "
             "WHERE datname IN (" +
             list + ")");
}

core::Result<std::vector<std::string>> parseNameList(std::string_view out) {
  auto text = core::Trim(out);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return core::Failf("unexpected output {}", core::Quote(std::string(text)));
  std::vector<std::string> names;
  for (const auto& v : j) {
    // One element that is not a string fails the whole list, so a caller never gets part of it.
    if (!v.is_string()) return core::Failf("unexpected output {}", core::Quote(std::string(text)));
    names.push_back(v.get<std::string>());
  }
  return names;
}

std::string pgDropForceCommand(std::string_view db) {
  // DROP DATABASE can't run in a transaction block, so it is sent as a single statement. FORCE
  // disconnects other sessions first, and a missing database is no error.
  return PsqlPostgres("DROP DATABASE IF EXISTS " + sqlIdentifier(db) + " WITH (FORCE);");
}

// For live `app`, side `app_s` and retired `app_r`, sessions in `app` and `app_s` are ended, then
// `app` becomes `app_r` and `app_s` becomes `app`. The live name must be free before the side
// database can take it. All pairs share one transaction, so either every database is switched or
// none. Without a live database just the second rename is written.
std::string pgSwitchScript(const std::vector<DBSwitch>& switches) {
  std::string live, renames;
  for (const auto& s : switches) {
    if (s.live_exists) live += (live.empty() ? "" : ", ") + sqlLiteral(s.live);
    // A session in a side database (a monitoring agent that visits every
    // one) would fail its rename just the same.
    live += (live.empty() ? "" : ", ") + sqlLiteral(s.side);
  }
  std::string sql;
  // The services are stopped; what is still connected would make the rename
  // wait and then fail.
  if (!live.empty())
    sql += "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname IN (" +
           live + ") AND pid <> pg_backend_pid();\n";
  sql += "BEGIN;\n";
  for (const auto& s : switches) {
    if (s.live_exists)
      // A template database could not be dropped once it is replaced.
      sql += "ALTER DATABASE " + sqlIdentifier(s.live) + " RENAME TO " + sqlIdentifier(s.retired) +
             ";\nALTER DATABASE " + sqlIdentifier(s.retired) + " IS_TEMPLATE false;\n";
    sql +=
        "ALTER DATABASE " + sqlIdentifier(s.side) + " RENAME TO " + sqlIdentifier(s.live) + ";\n";
  }
  sql += "COMMIT;\n";
  return sql;
}

std::string pgSwitchCommand() {
  // The script comes on standard input. PostgreSQL can't rename the database a session is
  // connected to, hence `-d postgres`. ON_ERROR_STOP makes psql quit at the first error, and the
  // open transaction is then rolled back.
  return "psql -X -q -v ON_ERROR_STOP=1 -d postgres";
}

std::string pgPlacementCommand(const std::vector<std::string>& dbs) {
  std::string list;
  for (const auto& db : dbs) list += (list.empty() ? "" : ", ") + sqlLiteral(db);
  // `IN ()` is a syntax error, while `IN (NULL)` matches no row, so an empty request yields an
  // empty "databases" array.
  if (list.empty()) list = "NULL";
  return "psql -X -d postgres -tAc " +
         shellWord(
             "SELECT json_build_object('data_directory', current_setting('data_directory'), "
             "'databases', coalesce((SELECT json_agg(json_build_object('name', d.datname, "
             "'size', pg_database_size(d.oid), 'dir', pg_tablespace_location(d.dattablespace)) "
             "ORDER BY d.datname) FROM pg_database d WHERE d.datname IN (" +
             list + ")), '[]'))");
}

// A requested database that does not exist is simply absent from the result, without an error; a
// caller that needs all of them has to compare names. One malformed entry rejects the whole
// answer.
core::Result<DBPlacement> parsePlacement(std::string_view out) {
  auto text = core::Trim(out);
  auto bad = [&] { return core::Failf("unexpected output {}", core::Quote(std::string(text))); };
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("data_directory") || !j["data_directory"].is_string() ||
      !j.contains("databases") || !j["databases"].is_array())
    return bad();
  DBPlacement p;
  p.data_directory = j["data_directory"].get<std::string>();
  for (const auto& d : j["databases"]) {
    if (!d.is_object() || !d.contains("name") || !d["name"].is_string() || !d.contains("size") ||
        !d["size"].is_number_unsigned() || !d.contains("dir") || !d["dir"].is_string())
      return bad();
    std::string dir = d["dir"].get<std::string>();
    // The default tablespace has no location of its own: it is the data directory.
    if (dir.empty()) dir = p.data_directory;
    p.databases.push_back({d["name"].get<std::string>(), d["size"].get<uint64_t>(), dir});
  }
  return p;
}

std::string pgPingCommand() {
  // Connects as the platform role itself, so it tests that role's login as well as the server. -w
  // turns a password prompt into a failure.
  return "psql -X -w -U " + std::string(kPlatformRole) + " -d postgres -tAc 'SELECT 1'";
}

std::string pgMetaCommandsHelp() {
  return "psql --help=commands";
}

bool psqlHasRestrict(std::string_view help) {
  for (auto line : core::Lines(help))
    if (core::StartsWith(core::Trim(line), "\\restrict ")) return true;
  return false;
}

std::string pgResetAuthKeysCommand() {
  // As the platform role, not the superuser: a trigger the archive put on
  // the table runs with the owner's rights, and no schema named like the
  // superuser can stand in for the platform's table.
  return "psql -X -w -U balo-oxa -d balo-oxa -c \"UPDATE device SET authkey = NULL;\"";
}

// Databases that don't exist add nothing, and the coalesce makes the sum 0 when none match, so
// parseByteCount still finds a number.
std::string pgSizeCommand(const std::vector<std::string>& dbs) {
  std::string list;
  for (const auto& db : dbs) list += (list.empty() ? "" : ", ") + sqlLiteral(db);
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
  return "var names = " + names +
         "; db.adminCommand({listDatabases: 1}).databases"
         ".filter(function (d) { return names.indexOf(d.name) >= 0; })"
         ".reduce(function (sum, d) { return sum + d.sizeOnDisk; }, 0)";
}

// SQL can't take a table name from a row, so query_to_xml runs a count for each table and xpath
// picks the number out of its XML, all in one statement. quote_ident gives keys such as
// `public."My Table"`, the form CopyTarget takes from a dump. In the LIKE patterns the backslash
// makes the underscore literal; bare, it would match any character. A database without tables
// yields `{}`.
std::string pgRowCountCommand(std::string_view db) {
  // Partitioned parents hold no rows of their own; their partitions are
  // ordinary tables and are dumped one by one.
  return "PGOPTIONS='-c search_path=pg_catalog' psql -X -d " + shellWord(pgDatabaseArg(db)) +
         " -tAc " +
         shellWord(
             "SELECT coalesce(json_object_agg(quote_ident(n.nspname) || '.' || "
             "quote_ident(c.relname), (xpath('/row/n/text()', query_to_xml(format('SELECT "
             "count(*) AS n FROM %I.%I', n.nspname, c.relname), false, true, '')))[1]::text::"
             "bigint), '{}') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
             "WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
             "AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp%'");
}

std::string mongoCountScript(std::string_view db) {
  // countDocuments({}) counts the documents themselves instead of trusting the collection's stored
  // total. The result is a JSON object from collection name to count, which parseCounts can read.
  return "var d = db.getSiblingDB(" + nlohmann::json(std::string(db)).dump() +
         "), n = {}; d.getCollectionNames().forEach(function (c) { n[c] = "
         "d.getCollection(c).countDocuments({}); }); JSON.stringify(n)";
}

core::Result<std::map<std::string, uint64_t>> parseCounts(std::string_view out) {
  auto text = core::Trim(out);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return core::Failf("unexpected output {}", core::Quote(std::string(text)));
  std::map<std::string, uint64_t> counts;
  for (const auto& [name, n] : j.items()) {
    // A negative number, a fraction such as 2.5 or a quoted "7" fails the whole parse, with the
    // table or collection named in the error.
    if (!n.is_number_unsigned() && !(n.is_number_integer() && n.get<int64_t>() >= 0))
      return core::Failf("unexpected count for {}", core::Quote(name));
    counts[name] = n.get<uint64_t>();
  }
  return counts;
}

std::vector<std::string> mongoRehearsalNames() {
  std::vector<std::string> names;
  for (std::string_view db : {kImagesDB, kContentDB})
    names.push_back(std::string(db) + std::string(kRehearsalSuffix));
  return names;
}

std::vector<std::string> mongorestoreIntoArgs(std::string_view db, std::string_view side) {
  auto args = mongorestoreArgs(db);
  // Renames the namespaces during the restore: with db `shop` and side `shop_x`, collection
  // `shop.items` lands in `shop_x.items`. The words carry no shell quotes, so a caller that goes
  // through a shell must quote them, or it may expand the `*`.
  args.push_back("--nsFrom");
  args.push_back(std::string(db) + ".*");
  args.push_back("--nsTo");
  args.push_back(std::string(side) + ".*");
  return args;
}

std::string mongoDropScript(std::string_view db) {
  // `ok` is 1 on success, and dropping a database that does not exist also succeeds.
  return "db.getSiblingDB(" + nlohmann::json(std::string(db)).dump() + ").dropDatabase().ok";
}

std::optional<uint64_t> parseByteCount(std::string_view out) {
  auto t = core::Trim(out);
  double v = 0;
  // Read as a double because a JavaScript shell may print a large sum as 1.5e+10. The whole text
  // must be a number, so "12 MB" is refused. The bound lies just under 2^64, about 1.845e19, since
  // casting a larger double to uint64_t is undefined.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || v < 0 ||
      v >= 1.8e19)
    return std::nullopt;
  return static_cast<uint64_t>(v);
}

bool mongoNamesHold(std::string_view output, std::string_view db) {
  // Pieces are compared whole after trimming: `shop` is found in `shop, other` but not in
  // `shop2,other`.
  for (const auto& piece : core::SplitKeep(core::Trim(output), ','))
    if (core::Trim(piece) == db) return true;
  return false;
}

namespace {

// A line held back this long is neither of pg_dump's two lines (each is the
// command, a blank and a key of some dozens of characters).
constexpr size_t kMaxHeldLine = 512;

// The key of LINE if it is exactly "\COMMAND KEY" (a key of letters and
// digits, as pg_dump makes them); empty otherwise.
std::string_view MetaKey(std::string_view line, std::string_view command) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!core::StartsWith(line, command)) return {};
  auto rest = line.substr(command.size());
  // A blank must follow the command, so `\restrictabc` gives no key, and neither does `\restrict a
  // b`, whose inner blank is no letter or digit. `\restrict abc1` gives `abc1`. The result is a
  // view into `line` and lives no longer than it.
  if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) return {};
  auto key = core::TrimBlanks(rest);
  if (key.empty()) return {};
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  return key;
}

}  // namespace

RestrictedLoadInput::RestrictedLoadInput(std::string key) : key_(std::move(key)) {}

void RestrictedLoadInput::Start(std::string& out) {
  if (started_output_) return;
  started_output_ = true;
  out += "\\restrict " + key_ + "\n";
}

// Decides the held start of a line: pass it (and the rest of the line), or
// leave it out when it is one of pg_dump's own two lines.
void RestrictedLoadInput::Decide(std::string& out, bool complete) {
  std::string_view line = held_;
  bool blank_or_comment = line == "\n" || core::StartsWith(line, "--");
  // The dump's own `\restrict` would be refused in restricted mode, so it is left out, but only
  // before the first statement; blank lines and "--" comments don't count as one. Later such a
  // line passes through and psql judges it. `key` points into held_, so it is stored before held_
  // is cleared.
  if (complete && !statements_) {
    if (auto key = MetaKey(line, "\\restrict"); !key.empty()) {
      dump_key_ = key;
      statements_ = true;
      held_.clear();
      return;
    }
  }
  // Left out only when its key equals the one from the dropped `\restrict`. If none was dropped,
  // dump_key_ is empty and the line goes on to psql.
  if (complete && !dump_key_.empty() && MetaKey(line, "\\unrestrict") == dump_key_) {
    held_.clear();
    return;
  }
  if (!blank_or_comment) statements_ = true;
  out += held_;
  held_.clear();
  // An incomplete line was released early: Feed copies the rest of it straight through up to its
  // newline.
  passing_ = !complete;
}

std::string RestrictedLoadInput::Feed(std::string_view dump) {
  std::string out;
  Start(out);
  while (!dump.empty()) {
    auto nl = dump.find('\n');
    size_t take = nl == std::string_view::npos ? dump.size() : nl + 1;
    bool ends_line = nl != std::string_view::npos;
    if (passing_) {
      out.append(dump.substr(0, take));
      passing_ = !ends_line;
    } else {
      held_.append(dump.substr(0, take));
      if (ends_line) {
        Decide(out, /*complete=*/true);
      } else {
        // Decided early where the line cannot be one of the two, so a long
        // line (COPY data, a function body) is never held whole.
        char first = held_.front();
        bool undecided =
            first == '\\' ? held_.size() <= kMaxHeldLine : first == '-' && held_.size() < 2;
        if (!undecided) Decide(out, /*complete=*/false);
      }
    }
    dump.remove_prefix(take);
  }
  return out;
}

std::string RestrictedLoadInput::Finish() {
  std::string out;
  Start(out);
  if (!held_.empty()) Decide(out, /*complete=*/true);
  return out;
}

}  // namespace backup
