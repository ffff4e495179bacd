// The command texts run as the postgres account and the SQL inside them.
// Every value is quoted, so a database name is always one shell word and one
// SQL identifier or literal, whatever it holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace backup {

// The platform's role, which owns and loads its databases.
inline constexpr std::string_view kPlatformRole = "balo-oxa";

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
// How a database was created, so it can be created again the same way.
struct DBSettings {
  std::string encoding, collate, ctype;
  // The locale provider as createdb names it ("libc", "icu", "builtin") and
  // its locale; empty on servers before 15, which had only libc.
  std::string provider, locale, icu_rules;
};
// What a restore needs to know of a live database to make its side copy.
struct DBState {
  DBSettings settings;
  // The tablespace it lives in; empty for the cluster's default one.
  std::string tablespace;
};
// What the settings query found: the live database (none when it does not
// exist), template1's settings, and the port the server listens on.
struct ServerDBState {
  std::optional<DBState> live;
  DBSettings template1;
  std::string port;
};
// One JSON line of the database's and template1's pg_database rows: the
// columns differ between server versions, so they are read as found.
std::string pgSettingsCommand(std::string_view db);
// What pgSettingsCommand printed; an error for output it cannot read or
// settings it could not recreate.
core::Result<ServerDBState> parseDBState(std::string_view out);
// Always from template0, with every creation setting spelled out: template1
// may hold what a DBA added to it. An empty tablespace is the cluster's
// default one.
std::string pgCreateCommand(std::string_view db, const DBSettings& settings,
                            std::string_view tablespace = {},
                            std::string_view owner = kPlatformRole);

// The role a dump is loaded as: it owns only the side database and what the
// dump makes in it, so the dump's SQL cannot reach the live databases, the
// platform role or the cluster. Made for one load and dropped after it; the
// name is this tool's alone, so one a killed run left is known by it.
inline constexpr std::string_view kLoadRole = "balo-oxa~oxa_ctl-loader";
// SQL for psql's standard input (never an argument: every account reads
// those) that makes the load role with `password`, keeping the statement out
// of the server's logs.
std::string pgCreateLoadRoleScript(std::string_view password);
// psql run as postgres that reads a script of ours on standard input.
std::string pgScriptCommand(std::string_view db);
// After the load, in the side database, as postgres: what the load role
// made or was given becomes the platform role's.
std::string pgHandOverScript();
// Then, from the postgres database: the side database gets the live one's
// privileges, settings (its own and those of roles in it), connection limit
// and comment (a fresh database's when there is no live one), and the load
// role is dropped.
std::string pgPropertiesScript(std::string_view live, std::string_view side);
// Both, in one psql run that starts in the side database.
std::string pgFinishLoadScript(std::string_view live, std::string_view side);
std::string pgDropLoadRoleCommand();
// Loads into `db` as the load role, over TCP on the loopback address (the
// only way to log in as a role of our own without touching pg_hba.conf; the
// password comes in PGPASSWORD), with session settings for a bulk load: a
// larger memory for the index builds, and commits that do not wait for the
// disk (the database is only switched in by a later commit that does, and
// that one makes every earlier one durable).
std::string pgLoadCommand(std::string_view db, std::string_view port);

// A restore loads each dump into a side database and, once every load has
// succeeded, renames the live database to its retired name and the side one
// into its place. Both names carry a suffix of their own, so they can never
// be a platform database, and whatever a killed run left behind is known
// by it.
inline constexpr std::string_view kSideSuffix = "~oxa_ctl-restoring";
inline constexpr std::string_view kRetiredSuffix = "~oxa_ctl-replaced";
// PostgreSQL cuts longer names (NAMEDATALEN - 1 bytes), which would make two
// names one.
inline constexpr size_t kMaxDBName = 63;
// The side and retired names of `db`; an error when `db` is a name of that
// kind itself or too long to carry the suffix.
core::Result<std::string> sideDBName(std::string_view db);
core::Result<std::string> retiredDBName(std::string_view db);
// Whether `name` ends like a side or retired database.
bool endsLikeRestoreName(std::string_view name);
// The side and retired names of the databases a restore replaces: only these
// are ever taken for what a killed run left. An operator's database named
// like one of another database is theirs.
std::vector<std::string> restoreLeftoverNames();
// Prints those of restoreLeftoverNames that exist as a JSON array.
std::string pgLeftoversCommand();
// Names from pgLeftoversCommand's output; an error for anything else.
core::Result<std::vector<std::string>> parseNameList(std::string_view out);
// Drops a database, ending the sessions still connected to it.
std::string pgDropForceCommand(std::string_view db);
struct DBSwitch {
  std::string live, side, retired;
  bool live_exists = true;
};
// The SQL (for psql's standard input) that ends the sessions on the live
// databases and then, in one transaction, renames each live database to its
// retired name and each side database into its place.
std::string pgSwitchScript(const std::vector<DBSwitch>& switches);
std::string pgSwitchCommand();
// Prints, as one JSON object, the cluster's data directory and for each of
// `dbs` that exists its size and the directory of its tablespace.
std::string pgPlacementCommand(const std::vector<std::string>& dbs);
struct DBPlacement {
  std::string data_directory;
  struct Database {
    std::string name;
    uint64_t size = 0;
    std::string dir;
  };
  std::vector<Database> databases;
};
core::Result<DBPlacement> parsePlacement(std::string_view out);
// A trivial query as the platform role, never asking for a password.
std::string pgPingCommand();
// psql's list of meta-commands; it names \restrict where psql has it.
std::string pgMetaCommandsHelp();
bool psqlHasRestrict(std::string_view help);
// The MongoDB shell's ping, for --eval; prints 1 when the server answers.
inline constexpr const char* kMongoPingScript = "db.adminCommand({ping: 1}).ok";

// What psql reads for a load. It starts with "\restrict KEY", a key of ours
// that the archive cannot know, so psql runs no meta-command from the dump:
// in restricted mode it refuses every one but "\unrestrict KEY", and the
// load stops there. pg_dump (since 15.14) writes its own "\restrict K"
// before the first statement and "\unrestrict K" at the end; those two
// lines are left out (psql would refuse a second \restrict, and K is known
// to whoever wrote the archive). Every other byte passes unchanged: lines
// are held back only while they could be one of those two, so memory stays
// small whatever the dump holds.
class RestrictedLoadInput {
 public:
  explicit RestrictedLoadInput(std::string key);
  // The bytes to pass on for the next piece of the dump; maybe none.
  std::string Feed(std::string_view dump);
  // What was still held back, at the end of the dump.
  std::string Finish();

 private:
  void Start(std::string& out);
  void Decide(std::string& out, bool complete);

  std::string key_, dump_key_, held_;
  bool started_output_ = false;
  bool passing_ = false;     // the rest of the current line passes unchanged
  bool statements_ = false;  // a line other than blank or comment was seen
};
std::string pgResetAuthKeysCommand();
// Prints the summed on-disk size in bytes of those of `dbs` that exist.
std::string pgSizeCommand(const std::vector<std::string>& dbs);
// The same for MongoDB, as a shell script for --eval.
std::string mongoSizeScript(const std::vector<std::string>& dbs);
// Drops one MongoDB database; prints 1 when the server did.
std::string mongoDropScript(std::string_view db);
// The data rows of every ordinary table of `db`, as a JSON object keyed by
// the table's qualified name as pg_dump writes it. The names never enter the
// query text: the server quotes them itself.
std::string pgRowCountCommand(std::string_view db);
// The documents of every collection of `db`, as a JSON object.
std::string mongoCountScript(std::string_view db);
// Counts as those two print them; an error for anything else.
core::Result<std::map<std::string, uint64_t>> parseCounts(std::string_view out);
// Where a rehearsal restores MongoDB database `db`: a name no platform
// database has, found again after a rehearsal killed outright.
inline constexpr std::string_view kRehearsalSuffix = "~oxa_ctl-rehearsing";
std::vector<std::string> mongoRehearsalNames();
// mongorestore of `db`'s namespaces from the archive on stdin into `side`.
std::vector<std::string> mongorestoreIntoArgs(std::string_view db, std::string_view side);
// A byte count as those print it (mongosh may print a float); nothing for
// anything else.
std::optional<uint64_t> parseByteCount(std::string_view out);

// Whether the comma-separated list printed by the MongoDB shell holds `db`
// exactly.
bool mongoNamesHold(std::string_view output, std::string_view db);

}  // namespace backup
