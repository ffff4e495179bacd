/*
 * Runs pg_dump, psql, mongodump, mongorestore and the MongoDB shell as child processes for dumps,
 * restores, counts, sizes and readiness checks. The command texts and SQL come from db_commands.h;
 * the code here sets limits, wires streams to the child and turns exit status and output into
 * core::Result. Postgres commands are built by AsPostgres, and RunCapturing runs the child. A
 * Postgres restore has a fixed order: loadPostgresSide fills a side database per dump, then
 * switchPostgresDBs renames them all into place. After a run that stopped halfway,
 * findRestoreLeftovers, dropPostgresDB and dropLoadRole find and remove what it left.
 */
#include "backup/databases/db_dump.h"

#include <chrono>
#include <filesystem>
#include <memory>

#include "backup/archive/gzip.h"
#include "backup/archive/parallel_gzip.h"
#include "backup/databases/db_commands.h"
#include "backup/databases/mongo_names.h"
#include "console/log.h"
#include "console/progress.h"
#include "core/text.h"
#include "host/output_file.h"
#include "host/process.h"
#include "setup/postgres.h"
#include "setup/tokens.h"

namespace backup {
namespace {

// Existence checks, closing connections, drop and create: short by nature,
// so a hung server or lock ends them instead of the whole backup. Dumps and
// loads scale with the data and have no limit; an interrupt ends them.
constexpr std::chrono::minutes kQuickLimit{5};
constexpr size_t kChunk = 64 * 1024;
// A size estimate is a courtesy: not worth holding up a backup for.
constexpr std::chrono::seconds kEstimateLimit{30};

// kStderrApart is for commands whose standard output is data or gets parsed, where a stray warning
// would spoil it; kCombined keeps errors and output in one text for the message.
enum class Output { kCombined, kStderrApart };

// su -c TEXT postgres, from a directory the postgres account may enter.
host::ProcessSpec AsPostgres(const std::string& text, Output output) {
  host::ProcessSpec spec;
  // The text is read by a shell, so whatever builds it must have quoted its values already.
  // Without a login flag su keeps the caller's environment, which is how PGPASSWORD reaches psql
  // in loadPostgresSide.
  spec.argv = {"su", "-c", text, "postgres"};
  spec.cwd = "/tmp";
  spec.combine_output = output == Output::kCombined;
  return spec;
}

// Quick commands answer in a few lines that are parsed: kept whole.
host::ProcessSpec Quick(host::ProcessSpec spec) {
  spec.timeout = kQuickLimit;
  spec.whole_output_limit = host::kListingLimit;
  return spec;
}

// Trimming drops the newline the tools print last, so callers can compare an answer with "1"
// directly.
std::string Captured(std::string_view text) {
  return std::string(core::Trim(text));
}

// The program's own failure (start error or exit status) and what it said.
struct Ran {
  core::Result<void> status;
  std::string out, err;
};

// When the program cannot be started there is no output at all, so out and err are empty and only
// status tells why.
Ran RunCapturing(const host::ProcessSpec& spec) {
  auto r = host::Run(spec);
  if (!r) return {std::unexpected(r.error()), "", ""};
  return {host::RunStatus(*r), Captured(r->out), Captured(r->err)};
}

// Feeds a pull source to a child's stdin in chunks.
std::function<core::Result<std::string>()> Chunks(ByteSource read) {
  // The returned function owns its source. At the end of the source n is 0 and the buffer shrinks
  // to an empty string, which ends the child's input.
  return [read = std::move(read)]() -> core::Result<std::string> {
    std::string buf(kChunk, '\0');
    auto n = read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    buf.resize(*n);
    return buf;
  };
}

// "PREFIX%w (WHAT: %s)": the cause stays inspectable, the program's words
// come after it.
core::Error Described(const core::Error& cause, std::string_view prefix, std::string_view what,
                      const std::string& text) {
  return cause.wrapped_as(fmt::format("{}{} ({}: {})", prefix, cause.text(), what, text));
}

// A script of ours on psql's standard input, as postgres.
core::Result<void> RunScript(std::string_view db, std::string script) {
  auto spec = Quick(AsPostgres(pgScriptCommand(db), Output::kCombined));
  // Passed as input and not as an argument because a script may hold a password, as
  // pgCreateLoadRoleScript's does.
  spec.stdin_bytes = std::move(script);
  auto ran = RunCapturing(spec);
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "output", ran.out));
  return {};
}

core::Result<void> NeedName(const std::string& db) {
  if (db.empty()) return core::Fail("empty database name");
  return {};
}

}  // namespace

// Streams pg_dump's output through the gzip writer into out_path, so the dump is not held in
// memory. `rows` may be null; then nothing is counted.
core::Result<void> dumpPostgresDB(const std::string& db, const std::string& out_path,
                                  TableRows* rows) {
  auto spin = console::StartSpinner("pg_dump {}", db);
  auto fail = [&](core::Error e) -> core::Result<void> {
    spin->StopFail();
    return std::unexpected(std::move(e));
  };
  if (auto ok = NeedName(db); !ok) return fail(ok.error());

  auto file = host::OutputFile::Create(out_path, 0666);
  if (!file) return fail(file.error().wrap("create output"));
  // From here on the file is removed unless Complete succeeds.
  // Compressing on every core keeps up with pg_dump on big databases.
  auto written = spin->ShowBytes("written");
  // This callback gets the compressed bytes, so the spinner shows the size of the file as it
  // grows, not the size of the SQL.
  archive::ParallelGzipWriter gz([&, written](std::string_view d) {
    written(d.size());
    return file->Write(d);
  });

  auto spec = AsPostgres(pgDumpCommand(db), Output::kStderrApart);
  CopyRowCounter counter;
  // The counter has to see the plain SQL, so it is fed before the compressor. A failed write is
  // returned from here to the process runner.
  spec.stdout_sink = [&](std::string_view d) {
    if (rows) counter.Feed(d);
    return gz.Write(d);
  };
  auto ran = RunCapturing(spec);
  if (!ran.status) return fail(Described(ran.status.error(), "", "stderr", ran.err));
  // Filled in before the file is closed: a caller may use the counts only when the function as a
  // whole succeeds.
  if (rows) *rows = counter.Rows();

  // pg_dump's success means nothing until every byte is on disk.
  if (auto ok = gz.Finish(); !ok) return fail(ok.error().wrap("gzip close"));
  if (auto ok = file->Complete(); !ok) return fail(ok.error().wrap("close output"));
  spin->StopOK();
  return {};
}

// An answer other than "1", an empty one included, means the database does not exist; only a
// failed command is an error.
core::Result<bool> postgresDBExists(const std::string& db) {
  auto ran = RunCapturing(Quick(AsPostgres(pgExistsCommand(db), Output::kCombined)));
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "output", ran.out));
  return ran.out == "1";
}

// Loads one dump into a new side database and leaves the live one under its own name;
// switchPostgresDBs swaps them later. `creating` gets the side name just before the first change
// on the server. Nothing is dropped here on failure, so from that call on the caller has to clean
// up the side database and the load role. `damaged` may be null and is only ever set to true, so
// the caller must start it at false.
core::Result<SideLoad> loadPostgresSide(const std::string& db, const ByteSource& gz,
                                        const std::function<void(const std::string&)>& creating,
                                        bool* damaged, uint64_t gz_size) {
  auto source_failed = [damaged] {
    if (damaged) *damaged = true;
  };
  auto spin = console::StartSpinner("Loading postgres {} beside the live database", db);
  auto fail = [&](core::Error e) -> core::Result<SideLoad> {
    spin->StopFail();
    return std::unexpected(std::move(e));
  };
  SideLoad load{.db = db};
  // Both names are worked out first, so an unusable one fails before any work. The side suffix has
  // 18 bytes and the retired one 17, so with the limit of 63 a name of 45 bytes still fits both,
  // while one of 46 is refused here.
  auto side = sideDBName(db);
  if (!side) return fail(side.error());
  auto retired = retiredDBName(db);
  if (!retired) return fail(retired.error());
  load.side = *side;
  load.retired = *retired;

  // The header is checked before anything is made: a source that is not a
  // gzip stream costs nothing.
  archive::GzipReader reader(CountingSource(gz, spin->ShowBytes("read", gz_size)));
  if (auto ok = reader.Open(); !ok) {
    source_failed();
    return fail(ok.error().wrap("gzip reader"));
  }
  // Known only to this load: the archive cannot leave psql's restricted mode.
  auto key = setup::generateToken();
  if (!key) return fail(key.error().wrap("psql load"));

  // The side database is made as the live one was: encoding, locale, locale
  // provider and tablespace. Without a live one, as install makes them.
  auto known = RunCapturing(Quick(AsPostgres(pgSettingsCommand(db), Output::kStderrApart)));
  if (!known.status)
    return fail(Described(known.status.error(), "database settings: ", "stderr", known.err));
  auto state = parseDBState(known.out);
  if (!state) return fail(state.error().wrap("database settings"));
  load.live_exists = state->live.has_value();
  // With no live database the start is template1's settings in the default tablespace; the block
  // below may replace the settings.
  DBState made = state->live.value_or(DBState{.settings = state->template1, .tablespace = {}});
  if (!state->live) {
    if (auto locale = setup::pickDBLocale(); !locale.empty()) {
      bool providers = !made.settings.provider.empty();
      // The order is encoding, collate, ctype, provider, locale, icu_rules. "libc" is named only
      // if the server reported a provider for template1; a server before 15 reports none, and the
      // field stays empty. When pickDBLocale returns nothing, template1's settings stand.
      made.settings = {"UTF8", locale, locale, providers ? "libc" : "", "", ""};
    }
  }
  // Made before `creating` is called, so a failure here leaves nothing on the server to clean up.
  auto password = setup::generateToken();
  if (!password) return fail(password.error().wrap("load role"));

  creating(load.side);
  auto started = std::chrono::steady_clock::now();
  // The role must exist before the database, which is created with it as owner.
  if (auto r = RunScript("postgres", pgCreateLoadRoleScript(*password)); !r)
    return fail(r.error().wrap("load role"));
  auto create = RunCapturing(Quick(AsPostgres(
      pgCreateCommand(load.side, made.settings, made.tablespace, kLoadRole), Output::kCombined)));
  if (!create.status)
    return fail(Described(create.status.error(), "createdb: ", "output", create.out));

  RestrictedLoadInput input(*key);
  bool ended = false;
  auto spec = AsPostgres(pgLoadCommand(load.side, state->port), Output::kStderrApart);
  // In the environment, which only root and postgres can read.
  spec.extra_env = {"PGPASSWORD=" + *password};
  // Each call hands psql the next piece of SQL: unpacked by the reader, then filtered by
  // RestrictedLoadInput.
  spec.stdin_source = [&]() -> core::Result<std::string> {
    std::string buf(kChunk, '\0');
    while (!ended) {
      auto n = reader.Read(buf.data(), buf.size());
      if (!n) {
        source_failed();
        return std::unexpected(n.error());
      }
      if (*n == 0) {
        // Set before Finish, whose held-back bytes are the last piece; the next call skips the
        // loop and returns the empty string that ends the input.
        ended = true;
        return input.Finish();
      }
      // Feed may hold back a whole chunk and return nothing. Passing that on would look like the
      // end of the dump and cut the load short, so the loop reads on instead.
      if (auto out = input.Feed(std::string_view(buf.data(), *n)); !out.empty()) return out;
    }
    return std::string();
  };
  auto ran = RunCapturing(spec);
  if (!ran.status) {
    // psql may stop at what a damaged dump made of its SQL before the damage
    // itself shows: the rest of the dump says whose fault it was.
    std::string buf(kChunk, '\0');
    // Reads to the end and throws the data away; only the damaged flag can change. The error
    // returned below stays psql's own. If the input had already ended, the whole stream was read
    // and there is nothing left to check.
    while (!ended) {
      auto n = reader.Read(buf.data(), buf.size());
      if (!n) source_failed();
      if (!n || *n == 0) break;
    }
    return fail(Described(ran.status.error(), "psql load: ", "stderr", ran.err));
  }
  // Runs after the load so that it covers everything the dump made. It also drops the load role,
  // so the next load can create it afresh with a new password.
  if (auto r = RunScript(load.side, pgFinishLoadScript(db, load.side)); !r)
    return fail(r.error().wrap("hand the side database to the platform role"));
  // Covers creating the role and the database, the load and the handover, but not the header check
  // or the settings query.
  load.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  spin->StopOK();
  return load;
}

core::Result<void> dropPostgresDB(const std::string& db) {
  auto ran = RunCapturing(Quick(AsPostgres(pgDropForceCommand(db), Output::kCombined)));
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "output", ran.out));
  return {};
}

core::Result<void> dropLoadRole() {
  auto ran = RunCapturing(Quick(AsPostgres(pgDropLoadRoleCommand(), Output::kCombined)));
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "output", ran.out));
  return {};
}

// Standard error is kept apart because the output is parsed as a JSON array.
core::Result<std::vector<std::string>> findRestoreLeftovers() {
  auto ran = RunCapturing(Quick(AsPostgres(pgLeftoversCommand(), Output::kStderrApart)));
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "stderr", ran.err));
  return parseNameList(ran.out);
}

// Takes all finished loads at once: the renames share one transaction, so either every database is
// switched or none is.
core::Result<void> switchPostgresDBs(const std::vector<SideLoad>& loads) {
  std::vector<DBSwitch> switches;
  // The fields are live, side, retired, live_exists; the first three are all strings, so a swapped
  // pair would still compile.
  for (const auto& l : loads) switches.push_back({l.db, l.side, l.retired, l.live_exists});
  auto spec = Quick(AsPostgres(pgSwitchCommand(), Output::kCombined));
  spec.stdin_bytes = pgSwitchScript(switches);
  auto ran = RunCapturing(spec);
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "output", ran.out));
  return {};
}

core::Result<DBPlacement> postgresPlacement(const std::vector<std::string>& dbs) {
  auto spec = AsPostgres(pgPlacementCommand(dbs), Output::kStderrApart);
  spec.timeout = kEstimateLimit;
  spec.whole_output_limit = host::kListingLimit;
  auto ran = RunCapturing(spec);
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "stderr", ran.err));
  return parsePlacement(ran.out);
}

// Checks before a restore touches anything that the platform role can log in and that psql knows
// \restrict, which RestrictedLoadInput depends on.
core::Result<void> checkPostgresReady() {
  std::string context = fmt::format("PostgreSQL does not answer as role {}: ", kPlatformRole);
  auto ping = RunCapturing(Quick(AsPostgres(pgPingCommand(), Output::kCombined)));
  if (!ping.status)
    return std::unexpected(Described(ping.status.error(), context, "output", ping.out));
  // A command that succeeds but prints something else is a failure too; the odd output is quoted
  // in the message.
  if (ping.out != "1") return core::Failf("{}unexpected output {}", context, core::Quote(ping.out));
  auto help = RunCapturing(Quick(AsPostgres(pgMetaCommandsHelp(), Output::kCombined)));
  if (!help.status)
    return std::unexpected(
        Described(help.status.error(), "psql --help=commands: ", "output", help.out));
  if (!psqlHasRestrict(help.out))
    return core::Fail(
        "this psql has no restricted mode (\\restrict) to load dumps without running "
        "meta-commands from them: install a PostgreSQL client of version 17.6, 16.10, 15.14, "
        "14.19, 13.22 or later, then retry");
  return {};
}

core::Result<void> checkMongoReady() {
  auto shell = mongoShellBinary();
  if (!shell) return core::Wrapf(shell.error(), "MongoDB cannot be asked: {}");
  host::ProcessSpec spec;
  spec.argv = {*shell, "--quiet", "--eval", kMongoPingScript};
  spec = Quick(std::move(spec));
  auto ran = RunCapturing(spec);
  if (!ran.status)
    return std::unexpected(
        Described(ran.status.error(), "MongoDB does not answer the ping: ", "stderr", ran.err));
  if (ran.out != "1")
    return core::Failf("MongoDB does not answer the ping: unexpected output {}",
                       core::Quote(ran.out));
  return {};
}

core::Result<void> resetAuthKeys() {
  auto ran = RunCapturing(Quick(AsPostgres(pgResetAuthKeysCommand(), Output::kCombined)));
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "output", ran.out));
  return {};
}

// A size query prints one byte count on standard output.
static core::Result<uint64_t> runSizeQuery(host::ProcessSpec spec) {
  spec.timeout = kEstimateLimit;
  spec.whole_output_limit = host::kListingLimit;
  auto ran = RunCapturing(spec);
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "stderr", ran.err));
  // Output that is not a plain byte count becomes an error, so it cannot pass for a size of 0.
  auto size = parseByteCount(ran.out);
  if (!size) return core::Failf("unexpected size output {}", core::Quote(ran.out));
  return *size;
}

core::Result<uint64_t> postgresDatabasesSize(const std::vector<std::string>& dbs) {
  return runSizeQuery(AsPostgres(pgSizeCommand(dbs), Output::kStderrApart));
}

core::Result<uint64_t> mongoDatabasesSize(const std::vector<std::string>& dbs) {
  auto shell = mongoShellBinary();
  if (!shell) return std::unexpected(shell.error());
  host::ProcessSpec spec;
  spec.argv = {*shell, "--quiet", "--eval", mongoSizeScript(dbs)};
  return runSizeQuery(std::move(spec));
}

// mongosh is tried first, so it is used when both shells are installed.
core::Result<std::string> mongoShellBinary() {
  for (const char* shell : {"mongosh", "mongo"})
    if (!host::LookPath(shell).empty()) return std::string(shell);
  return core::Fail("neither mongosh nor mongo CLI found");
}

core::Result<bool> mongoDBExists(const std::string& db) {
  auto shell = mongoShellBinary();
  if (!shell) return std::unexpected(shell.error());
  host::ProcessSpec spec;
  spec.argv = {*shell, "--quiet", "--eval", "db.getMongo().getDBNames().join(',')"};
  spec = Quick(std::move(spec));
  auto ran = RunCapturing(spec);
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "stderr", ran.err));
  // Matches whole names: with the output "shop2,test", asking for "shop" gives false.
  return mongoNamesHold(ran.out, db);
}

// Unlike dumpPostgresDB, no data passes through this process, so the child's output is only
// messages and can be combined for the error text. A dump that failed is removed.
core::Result<void> dumpMongoDB(const std::string& db, const std::string& out_path) {
  auto spin = console::StartSpinner("mongodump {}", db);
  // mongodump writes the file itself: its size is the progress (none yet
  // while it has not created it).
  spin->SetProgress([out_path, start = std::chrono::steady_clock::now()](auto now) {
    std::error_code ec;
    // The error_code form does not throw. On failure it returns the largest possible value, so ec
    // has to be checked before n is shown.
    auto n = std::filesystem::file_size(out_path, ec);
    return console::TransferText(ec ? 0 : n, 0, "written", now - start);
  });
  host::ProcessSpec spec;
  spec.argv = {"mongodump", "--db", db, "--gzip", "--archive=" + out_path};
  spec.combine_output = true;
  auto ran = RunCapturing(spec);
  if (!ran.status) {
    spin->StopFail();
    (void)host::RemoveFile(out_path);
    return std::unexpected(Described(ran.status.error(), "", "output", ran.out));
  }
  spin->StopOK();
  return {};
}

namespace {

// Shared by both restores, which differ only in their arguments and limit. An empty `limit` sets
// no timeout.
core::Result<void> RunMongorestore(std::vector<std::string> argv, const ByteSource& archive,
                                   uint64_t archive_size,
                                   std::optional<std::chrono::milliseconds> limit) {
  auto spin = console::StartSpinner("mongorestore (streaming from archive)");
  host::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = limit;
  // The archive is passed on byte for byte, with no GzipReader in between; unpacking is left to
  // mongorestore.
  spec.stdin_source = Chunks(CountingSource(archive, spin->ShowBytes("read", archive_size)));
  auto ran = RunCapturing(spec);
  if (!ran.status) {
    spin->StopFail();
    return std::unexpected(Described(ran.status.error(), "", "stderr", ran.err));
  }
  spin->StopOK();
  return {};
}

}  // namespace

core::Result<void> restoreMongoDBStream(const std::string& db, const ByteSource& archive,
                                        uint64_t archive_size,
                                        std::optional<std::chrono::milliseconds> limit) {
  return RunMongorestore(mongorestoreArgs(db), archive, archive_size, limit);
}

// Loads the archive of `db` under the name `copy`, so the database called `db` is not the target.
core::Result<void> restoreMongoCopyStream(const std::string& db, const std::string& copy,
                                          const ByteSource& archive, uint64_t archive_size) {
  return RunMongorestore(mongorestoreIntoArgs(db, copy), archive, archive_size, std::nullopt);
}

core::Result<TableRows> countPostgresRows(const std::string& db) {
  // Not wrapped in Quick: counting takes longer as tables grow, and a time limit would fail on big
  // databases.
  auto ran = RunCapturing(AsPostgres(pgRowCountCommand(db), Output::kStderrApart));
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "stderr", ran.err));
  return parseCounts(ran.out);
}

core::Result<TableRows> countMongoDocuments(const std::string& db) {
  auto shell = mongoShellBinary();
  if (!shell) return std::unexpected(shell.error());
  host::ProcessSpec spec;
  spec.argv = {*shell, "--quiet", "--eval", mongoCountScript(db)};
  auto ran = RunCapturing(spec);
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "stderr", ran.err));
  return parseCounts(ran.out);
}

core::Result<void> dropMongoDB(const std::string& db) {
  auto shell = mongoShellBinary();
  if (!shell) return std::unexpected(shell.error());
  host::ProcessSpec spec;
  spec.argv = {*shell, "--quiet", "--eval", mongoDropScript(db)};
  spec = Quick(std::move(spec));
  auto ran = RunCapturing(spec);
  if (!ran.status) return std::unexpected(Described(ran.status.error(), "", "stderr", ran.err));
  // The shell can exit with success although the drop did not happen, so the printed 1 is required
  // as well.
  if (ran.out != "1") return core::Failf("unexpected output {}", core::Quote(ran.out));
  return {};
}

}  // namespace backup
