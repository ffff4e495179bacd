/*
 * Checks how dumps, side loads, renames, size queries and readiness probes drive the PostgreSQL
 * and MongoDB command-line tools, with shell scripts answering under the tools' names. A test
 * writes control files such as "KEY.out", "KEY.err" and "KEY.exit" into the scripts' shared
 * directory, calls the function under test, then compares the logged calls and the standard input
 * the scripts saved. Compressed dumps are built in memory and handed over as a byte source, while
 * the plain parsers are tested on text alone. Control files and the log last for a whole test, so
 * a test with several cases clears what an earlier case left behind.
 */
#include "backup/databases/db_dump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "backup/databases/db_commands.h"
#include "core/text.h"
#include "test_support.h"

namespace backup {
namespace {

using test_support::FakeTools;
using test_support::StderrCapture;

// Final spinner lines and warnings as the console writes them.
const std::string kOk = "[OK]\033[0m      ";
// The spaces bring the labels to the same width, ten columns, as the escape code takes none:
// "[OK]" is 4 characters plus 6 spaces, "[FAIL]" is 6 plus 4. The messages that follow therefore
// line up, and an expected text must carry exactly this padding.
const std::string kFail = "[FAIL]\033[0m    ";
const std::string kWarn = "[WARN]\033[0m    ";

// Every quoting hazard at once: both quote kinds, expansions, a separator.
const std::string kOdd = "o'x\"a $(id) `b`;";

// pg_database rows as PostgreSQL 15 renders them with to_jsonb.
const std::string kLibc =
    R"({"encoding": 6, "datcollate": "C.UTF-8", "datctype": "C.UTF-8", "datlocprovider": "c", )"
    R"("daticulocale": null, "datacl": null})";
// Besides the locale, this row has a non-null datacl. The createdb text expected for it mentions
// no privileges, so the column has to pass through the parser without harm.
const std::string kGerman =
    R"({"encoding": 6, "datcollate": "de_DE.UTF-8", "datctype": "de_DE.UTF-8", )"
    R"("datlocprovider": "c", "daticulocale": null, "datacl": "{=Tc/postgres}"})";
// With provider "i" the locale that matters is in daticulocale, while datcollate and datctype
// still hold C.UTF-8. All three have to reach createdb.
const std::string kPhonebook =
    R"({"encoding": 6, "datcollate": "C.UTF-8", "datctype": "C.UTF-8", "datlocprovider": "i", )"
    R"("daticulocale": "de-DE-u-co-phonebk", "datacl": null})";

// What the settings query prints for a database and template1.
std::string Settings(const std::string& db, const std::string& template1,
                     const std::string& tablespace = "pg_default") {
  // `db` and `template1` are pasted in as raw JSON, not as strings, so passing "null" yields a
  // JSON null, which is how a missing live database is expressed. `tablespace` lands between
  // quotes unescaped and must not hold a quote or backslash itself. The final newline is the one
  // psql prints after a row.
  return R"({"database": )" + db + R"(, "template1": )" + template1 +
         R"(, "encoding": "UTF8", "template1_encoding": "UTF8", "port": "5432", "tablespace": ")" +
         tablespace + "\"}\n";
}

// The side database of the platform's main database.
const std::string kSide = "balo-oxa~oxa_ctl-restoring";
// Our scripts on psql's standard input, as postgres.
const std::string kScript =
    "PGOPTIONS='-c search_path=pg_catalog' psql -X -q -v ON_ERROR_STOP=1 -d ";
// Ends in a space so that a test can append the quoted database name. One case cuts the first 9
// characters, "createdb ", to put the -D option in front, so the text must keep starting with
// exactly that word.
const std::string kLoaderCreate =
    "createdb -T template0 -E 'UTF8' '--lc-collate=C.UTF-8' '--lc-ctype=C.UTF-8' "
    "'--locale-provider=libc' -O 'balo-oxa~oxa_ctl-loader' ";

// Loads `db` from `gz` and, if `made` is given, records there the side name that the load
// announces through its callback. The callback holds the bare pointer, so the vector must outlive
// the call. An empty vector afterwards means the load stopped before it announced a side database.
core::Result<SideLoad> Load(const std::string& db, const ByteSource& gz,
                            std::vector<std::string>* made = nullptr) {
  return loadPostgresSide(db, gz, [made](const std::string& side) {
    if (made) made->push_back(side);
  });
}

// Compresses in a single deflate call: deflateBound gives room for the worst case, so Z_FINISH can
// complete without a second round, and total_out then trims the buffer to what was written.
// avail_in is a 32-bit count, so `data` must stay below 4 GiB.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window, 32 KiB, and the added 16 asks zlib for a gzip header and trailer in
  // place of its own format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// nullopt unless `gz` is one complete gzip member with a good trailer.
std::optional<std::string> Gunzip(const std::string& gz) {
  // The added 16 makes inflate accept gzip framing alone, so a raw or zlib stream is an error
  // here.
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // inflate returns Z_OK while there is progress to make. It leaves the loop with Z_STREAM_END
  // once the trailer's checksum and length agree, with Z_DATA_ERROR on damage, or with Z_BUF_ERROR
  // when the input runs out early, so cut input cannot spin here.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Input left over after the stream's end is also refused. That is what exposes a new short dump
  // written over a longer old file without truncating it.
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

// Text that compresses a little but not away, so sizes stay meaningful.
std::string Sql(size_t n) {
  std::string s;
  // The multiplication scatters the row numbers while keeping them the same on each run: row 0
  // gets 0 and row 1 gets 2654435761 % 1000003 = 427799. Plain counting would compress much
  // further.
  for (size_t i = 0; s.size() < n; ++i)
    s += "INSERT INTO t VALUES (" + std::to_string(i * 2654435761u % 1000003) + ", 'row');\n";
  // Cuts to exactly `n` bytes, in the middle of a statement if need be. The scripts store the text
  // without parsing it, so a broken last line does no harm.
  s.resize(n);
  return s;
}

// Hands out `bytes` piece by piece and returns 0 once they are used up: 10 bytes read with a `cap`
// of 4 come as 4, 4, 2, 0. The string is captured by reference and must stay alive and unchanged
// while the source is read. The offset sits behind a shared pointer because a std::function may be
// copied, and the copies must go on from one common position.
ByteSource From(const std::string& bytes) {
  auto off = std::make_shared<size_t>(0);
  return [&bytes, off](char* buf, size_t cap) -> core::Result<size_t> {
    size_t n = std::min(cap, bytes.size() - *off);
    std::memcpy(buf, bytes.data() + *off, n);
    *off += n;
    return n;
  };
}

// Bytes that do not compress: the file grows as fast as pg_dump prints.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  // The xorshift state must start at something other than zero, since zero would map to itself and
  // fill the string with zero bytes. The fixed start makes the bytes the same on each run.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Files of this process (and its children) cannot grow beyond `bytes`
// while the object lives: writes past it fail with EFBIG, the way a full
// disk fails them.
class FileSizeLimit {
 public:
  // Sets the limit and keeps the old limit and signal handler for the destructor.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Crossing the limit raises SIGXFSZ, whose default action kills the process. Ignored, it lets
    // write() return EFBIG as an ordinary error. An ignored signal stays ignored across exec, so
    // child tools behave the same way.
    old_sig_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Lowers just the soft limit. The hard limit stays as it was, so an unprivileged process can
    // raise the soft one again in the destructor.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back first and the signal handler second. The other way round there would be a
  // moment when an oversized write could still kill the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_sig_);
  }

 private:
  rlimit old_{};
  sighandler_t old_sig_;
};

// A tool whose output, error text and exit status come from "$D/KEY.out",
// "$D/KEY.err" and "$D/KEY.exit".
std::string Driven(const std::string& key) {
  // `f` opens a double quote that the suffixes below close, as in "$D/pg_dump.out". Absent files
  // are skipped and the script ends in exit 0, so a tool without control files succeeds silently.
  // Output is printed before the exit status is looked up, so a failing tool can print a lot
  // first.
  std::string f = "\"$D/" + key;
  return "[ -f " + f + ".out\" ] && cat " + f + ".out\"\n[ -f " + f + ".err\" ] && cat " + f +
         ".err\" >&2\n[ -f " + f + ".exit\" ] && exit \"$(cat " + f + ".exit\")\"\nexit 0\n";
}

// su runs its command text with a real shell, so the logged words of the
// PostgreSQL tools are exactly what the postgres account's shell would pass.
class PostgresTools : public ::testing::Test {
 protected:
  // Installs scripts for su, pg_dump, createdb and psql, and default answers for the settings
  // query.
  void SetUp() override {
    // su is called as `su -c TEXT postgres`, so "$2" is the command text. The script puts its own
    // bin directory first in PATH, which makes the shell find the scripted tools. It also records
    // its working directory for the test that checks it.
    fake_.Script("su", "pwd > \"$D/su.cwd\"\nPATH=\"$D/bin:$PATH\" exec /bin/sh -c \"$2\"\n",
                 FakeTools::Calls::kNamedWords);
    fake_.Script("pg_dump", Driven("pg_dump"), FakeTools::Calls::kNamedWords);
    fake_.Script("createdb", Driven("createdb"), FakeTools::Calls::kNamedWords);
    // One script plays psql in its many roles and picks a key from the arguments; the first
    // matching pattern wins, so their order matters. The load and the UPDATE also carry -w and
    // must be matched before the ping, and the more specific queries come before the general -tAc
    // of the existence check. Calls that read our scripts have the same arguments, so these are
    // told apart by their input. "load.take" limits how many bytes the load reads, to imitate a
    // psql that quits early; without it the limit is 1000000000.
    fake_.Script(
        "psql",
        "case \"$*\" in\n"
        "  *ON_ERROR_STOP=on*) key=load; head -c \"$(cat \"$D/load.take\" 2>/dev/null"
        " || echo 1000000000)\" > \"$D/load.in\"; echo \"$PGPASSWORD\" > \"$D/load.password\" ;;\n"
        "  *--help=commands*) key=help ;;\n"
        "  *UPDATE*) key=reset ;;\n"
        "  *' -w '*) key=ping ;;\n"
        "  *pg_encoding_to_char*) key=settings ;;\n"
        "  *json_agg*oxa_ctl-replaced*) key=leftovers ;;\n"
        "  *data_directory*) key=placement ;;\n"
        "  *'-X -q -v ON_ERROR_STOP=1 -d '*) in=$(cat); case \"$in\" in\n"
        "      *'CREATE ROLE'*) key=role ;; *'REASSIGN OWNED'*) key=handover ;;\n"
        "      *) key=switch ;; esac\n"
        "    printf '%s\\n' \"$in\" > \"$D/$key.in\"; echo \"$PGPASSWORD\" > \"$D/$key.password\" "
        ";;\n"
        "  *pg_database_size*) key=size ;;\n"
        "  *-tAc*) key=exists ;;\n"
        "  *DROP*) key=drop ;;\n"
        "esac\n"
        "[ -f \"$D/$key.out\" ] && cat \"$D/$key.out\"\n"
        "[ -f \"$D/$key.err\" ] && cat \"$D/$key.err\" >&2\n"
        "[ -f \"$D/$key.exit\" ] && exit \"$(cat \"$D/$key.exit\")\"\n"
        "exit 0\n",
        FakeTools::Calls::kNamedWords);
    out_ = fake_.File("dump.sql.gz");
    // A load reads these settings first and refuses an empty answer, so without this default each
    // load test would stop at its first step. It describes an existing live database with libc
    // locales.
    fake_.Set("settings.out", Settings(kLibc, kLibc));
  }

  // What psql was fed after the first line, which must put it into
  // restricted mode with a key of letters and digits.
  std::string Loaded() const {
    std::string in = fake_.Read("load.in");
    auto nl = in.find('\n');
    // Input without a newline comes back with a visible mark, so that the caller's comparison
    // fails with readable text.
    if (nl == std::string::npos) return "(no first line) " + in;
    std::string first = in.substr(0, nl);
    EXPECT_TRUE(core::StartsWith(first, "\\restrict ")) << first;
    // "\restrict " is 10 characters long, and the rest of the line is the key. The min() keeps
    // substr from throwing when the line is shorter, since the prefix check above does not stop
    // the function.
    std::string key = first.substr(std::min(first.size(), size_t{10}));
    EXPECT_GE(key.size(), 32u) << first;
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(c); }))
        << first;
    return in.substr(nl + 1);
  }

  // The tool calls in order, without su's own lines.
  std::vector<std::string> ToolCalls() const {
    // su logs its own call and then the tool it starts logs another, so one command leaves two
    // lines. Dropping those of su leaves the argument words as the tool received them, after the
    // shell had removed the quoting.
    std::vector<std::string> calls;
    for (auto& l : core::Lines(fake_.Log()))
      if (!core::StartsWith(l, "su ")) calls.push_back(l);
    return calls;
  }
  // The command texts given to su, still with their shell quoting. The prefix "su <-c> <" is 9
  // characters and the suffix "> <postgres>" is 12, hence the numbers in substr. Other log lines,
  // including a su call for a different account, are skipped.
  std::vector<std::string> SuTexts() const {
    std::vector<std::string> texts;
    for (auto& l : core::Lines(fake_.Log()))
      if (core::StartsWith(l, "su <-c> <") && core::EndsWith(l, "> <postgres>"))
        texts.push_back(l.substr(9, l.size() - 9 - 12));
    return texts;
  }
  bool Exists(const std::string& p) const { return std::filesystem::exists(p); }

  FakeTools fake_;
  StderrCapture stderr_;
  std::string out_;
};

// Pins the complete shell text of each command, in order: the dump, the existence check, the key
// reset, and then the five commands of a load. Those are the settings query, the role script,
// createdb, the load itself and the handover. A change in quoting or order shows up here.
TEST_F(PostgresTools, CommandTextsForThePlatformDatabase) {
  fake_.Set("exists.out", "1\n");
  ASSERT_TRUE(dumpPostgresDB("balo-oxa", out_));
  ASSERT_TRUE(postgresDBExists("balo-oxa"));
  ASSERT_TRUE(resetAuthKeys());
  std::string gz = Gzip("SELECT 1;\n");
  std::vector<std::string> made;
  auto load = Load("balo-oxa", From(gz), &made);
  ASSERT_TRUE(load) << load.error().text();
  // The side name must have been announced once, through the callback, so that a caller could
  // clean it up after a later failure.
  EXPECT_EQ(made, std::vector<std::string>{kSide});
  EXPECT_EQ(load->side, kSide);
  EXPECT_EQ(load->retired, "balo-oxa~oxa_ctl-replaced");
  EXPECT_TRUE(load->live_exists);
  EXPECT_EQ(SuTexts(),
            (std::vector<std::string>{
                "pg_dump --no-owner --exclude-table-data=device_stat_channel 'balo-oxa'",
                "psql -tAc 'SELECT 1 FROM pg_database WHERE datname='\\''balo-oxa'\\'''",
                "psql -X -w -U balo-oxa -d balo-oxa -c \"UPDATE device SET authkey = NULL;\"",
                "psql -X -d postgres -tAc 'SELECT json_build_object('\\''database'\\'', "
                "to_jsonb((SELECT d FROM pg_database d WHERE d.datname = '\\''balo-oxa'\\'')), "
                "'\\''encoding'\\'', pg_encoding_to_char(((SELECT d FROM pg_database d WHERE "
                "d.datname = '\\''balo-oxa'\\'')).encoding), '\\''tablespace'\\'', (SELECT "
                "spcname FROM pg_tablespace s WHERE s.oid = ((SELECT d FROM pg_database d WHERE "
                "d.datname = '\\''balo-oxa'\\'')).dattablespace), '\\''template1'\\'', "
                "to_jsonb(t), '\\''template1_encoding'\\'', pg_encoding_to_char(t.encoding), "
                "'\\''port'\\'', current_setting('\\''port'\\'')) FROM pg_database t WHERE "
                "t.datname = '\\''template1'\\'''",
                kScript + "'postgres'",
                kLoaderCreate + "'" + kSide + "'",
                "PGOPTIONS='-c synchronous_commit=off -c maintenance_work_mem=256MB' psql -X -w -q "
                "-v ON_ERROR_STOP=on 'host=127.0.0.1 port='\\''5432'\\'' dbname='\\''" +
                    kSide +
                    "'\\'' user='\\''balo-oxa~oxa_ctl-loader'\\'' sslmode=disable "
                    "gssencmode=disable'",
                kScript + "'" + kSide + "'",
            }));
  // The load role's password reaches psql in its environment only.
  std::string password = fake_.Read("load.password");
  // At least 32 characters plus the newline that echo adds. Being an ASSERT, it also guarantees
  // that pop_back does not run on an empty string.
  ASSERT_GE(password.size(), 33u);
  password.pop_back();
  // The SET lines must precede CREATE ROLE, because that statement carries the password in clear
  // and would otherwise be open to the server's statement logging. The script's printf puts back
  // the one final newline that the shell's $(cat) strips.
  EXPECT_EQ(fake_.Read("role.in"),
            "SET log_statement = 'none';\n"
            "SET log_min_duration_statement = -1;\n"
            "SET log_min_error_statement = 'panic';\n"
            "SET pg_stat_statements.track_utility = off;\n"
            "SET password_encryption = 'scram-sha-256';\n"
            "CREATE ROLE \"balo-oxa~oxa_ctl-loader\" LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE "
            "NOREPLICATION NOBYPASSRLS CONNECTION LIMIT 1 PASSWORD '" +
                password + "';\n");
  // The log holds the arguments of the tools, and arguments can be read by other local users in
  // the process list.
  EXPECT_FALSE(core::Contains(fake_.Log(), password));
  // In the side database, then in postgres.
  std::string properties = fake_.Read("handover.in");
  // REASSIGN OWNED and DROP OWNED work on the current database, so they run in the side database
  // before the script connects to postgres. PostgreSQL refuses to drop a role that still owns
  // objects or holds privileges, which is why DROP ROLE has to be last. The set_config calls pass
  // true, making the settings local to the transaction, so they must follow BEGIN.
  EXPECT_TRUE(core::StartsWith(properties,
                               "REASSIGN OWNED BY \"balo-oxa~oxa_ctl-loader\" TO \"balo-oxa\";\n"
                               "DROP OWNED BY \"balo-oxa~oxa_ctl-loader\";\n"
                               "\\connect postgres\n"
                               "BEGIN;\nSELECT set_config('oxa_ctl.live', 'balo-oxa', true), "
                               "set_config('oxa_ctl.side', '" +
                                   kSide +
                                   "', true), set_config('oxa_ctl.owner', 'balo-oxa', true);\n"))
      << properties;
  EXPECT_TRUE(core::EndsWith(properties, "COMMIT;\nDROP ROLE \"balo-oxa~oxa_ctl-loader\";\n"))
      << properties;
  // The tools run as postgres, who may not be allowed into the caller's directory; /tmp is open to
  // all accounts.
  EXPECT_EQ(fake_.Read("su.cwd"), "/tmp\n");
}

// The name arrives at every tool as one word, and in every SQL text as one
// identifier or literal: nothing of it is run or ends a quote early.
TEST_F(PostgresTools, AnyNameIsOneWordAndOneIdentifierOrLiteral) {
  ASSERT_TRUE(dumpPostgresDB(kOdd, out_));
  // No "exists.out" is set, so the answer is no. The assertion concerns the call having worked,
  // not the value inside the result.
  ASSERT_TRUE(postgresDBExists(kOdd));
  std::string gz = Gzip("SELECT 1;\n");
  ASSERT_TRUE(Load(kOdd, From(gz)));
  std::string side = kOdd + "~oxa_ctl-restoring";
  ASSERT_TRUE(dropPostgresDB(side));
  ASSERT_TRUE(switchPostgresDBs(
      {{.db = kOdd, .side = side, .retired = kOdd + "~oxa_ctl-replaced", .live_exists = true}}));
  // The same name is quoted in three ways. In an SQL literal the single quote is doubled, o''x; in
  // an SQL identifier the double quote is doubled, x""a; in a connection string the single quote
  // gets a backslash, o\'x. The log shows the words after the shell has parsed them, so the shell
  // quoting has already proved itself by then.
  EXPECT_EQ(ToolCalls(),
            (std::vector<std::string>{
                "pg_dump <--no-owner> <--exclude-table-data=device_stat_channel> <" + kOdd + ">",
                "psql <-tAc> <SELECT 1 FROM pg_database WHERE datname='o''x\"a $(id) `b`;'>",
                "psql <-X> <-d> <postgres> <-tAc> <SELECT json_build_object('database', "
                "to_jsonb((SELECT d FROM pg_database d WHERE d.datname = 'o''x\"a $(id) `b`;')), "
                "'encoding', pg_encoding_to_char(((SELECT d FROM pg_database d WHERE d.datname = "
                "'o''x\"a $(id) `b`;')).encoding), 'tablespace', (SELECT spcname FROM "
                "pg_tablespace s WHERE s.oid = ((SELECT d FROM pg_database d WHERE d.datname = "
                "'o''x\"a $(id) `b`;')).dattablespace), 'template1', to_jsonb(t), "
                "'template1_encoding', pg_encoding_to_char(t.encoding), 'port', "
                "current_setting('port')) FROM pg_database t WHERE t.datname = 'template1'>",
                "psql <-X> <-q> <-v> <ON_ERROR_STOP=1> <-d> <postgres>",
                "createdb <-T> <template0> <-E> <UTF8> <--lc-collate=C.UTF-8> "
                "<--lc-ctype=C.UTF-8> <--locale-provider=libc> <-O> <balo-oxa~oxa_ctl-loader> <" +
                    side + ">",
                "psql <-X> <-w> <-q> <-v> <ON_ERROR_STOP=on> <host=127.0.0.1 port='5432' "
                "dbname='o\\'x\"a $(id) `b`;~oxa_ctl-restoring' user='balo-oxa~oxa_ctl-loader' "
                "sslmode=disable gssencmode=disable>",
                "psql <-X> <-q> <-v> <ON_ERROR_STOP=1> <-d> <" + side + ">",
                "psql <-d> <postgres> <-c> <DROP DATABASE IF EXISTS \"o'x\"\"a $(id) "
                "`b`;~oxa_ctl-restoring\" WITH (FORCE);>",
                "psql <-X> <-q> <-v> <ON_ERROR_STOP=1> <-d> <postgres>",
            }));
  // The names reach the properties block as literals of its settings.
  EXPECT_TRUE(core::Contains(fake_.Read("handover.in"),
                             "set_config('oxa_ctl.live', 'o''x\"a $(id) `b`;', true), "
                             "set_config('oxa_ctl.side', 'o''x\"a $(id) `b`;~oxa_ctl-restoring', "
                             "true)"));
  // The session query leaves out its own backend, or the script would end itself. The retired
  // database loses its template flag because PostgreSQL refuses to drop a database marked as a
  // template.
  EXPECT_EQ(fake_.Read("switch.in"),
            "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname IN "
            "('o''x\"a $(id) `b`;', 'o''x\"a $(id) `b`;~oxa_ctl-restoring') AND pid <> "
            "pg_backend_pid();\n"
            "BEGIN;\n"
            "ALTER DATABASE \"o'x\"\"a $(id) `b`;\" RENAME TO \"o'x\"\"a $(id) "
            "`b`;~oxa_ctl-replaced\";\n"
            "ALTER DATABASE \"o'x\"\"a $(id) `b`;~oxa_ctl-replaced\" IS_TEMPLATE false;\n"
            "ALTER DATABASE \"o'x\"\"a $(id) `b`;~oxa_ctl-restoring\" RENAME TO \"o'x\"\"a $(id) "
            "`b`;\";\n"
            "COMMIT;\n");
}

// Names the tools would read as an option or as connection settings name
// just that database instead.
TEST_F(PostgresTools, NamesThatLookLikeOptionsOrSettingsStayNames) {
  std::string gz = Gzip("SELECT 1;\n");
  ASSERT_TRUE(Load("-fx", From(gz)));
  ASSERT_TRUE(dumpPostgresDB("host=evil", out_));
  // The load makes calls 0 to 4: settings, role, createdb, load and handover; the dump that
  // follows is call 5. createdb gets "--" before the name, while psql and pg_dump get the
  // dbname='...' form.
  EXPECT_TRUE(core::EndsWith(ToolCalls().at(2),
                             "<-O> <balo-oxa~oxa_ctl-loader> <--> <-fx~oxa_ctl-restoring>"));
  EXPECT_TRUE(core::Contains(ToolCalls().at(3), "dbname='-fx~oxa_ctl-restoring' user="));
  EXPECT_EQ(ToolCalls().at(4),
            "psql <-X> <-q> <-v> <ON_ERROR_STOP=1> <-d> <dbname='-fx~oxa_ctl-restoring'>");
  // Given bare, "host=evil" would be parsed by libpq as a connection string that names a host.
  EXPECT_EQ(ToolCalls().at(5),
            "pg_dump <--no-owner> <--exclude-table-data=device_stat_channel> "
            "<dbname='host=evil'>");
}

// The query's coalesce turns the null that sum() gives for no rows into 0, so absent databases
// count as empty. The test goes on to the two failures: an answer that is no number, and a psql
// that fails.
TEST_F(PostgresTools, SizeQueryNamesEachDatabaseAsOneLiteral) {
  fake_.Set("size.out", "31457280\n");
  auto r = postgresDatabasesSize({"balo-oxa", kOdd});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 31457280u);
  EXPECT_EQ(ToolCalls(), (std::vector<std::string>{
                             "psql <-d> <postgres> <-tAc> <SELECT coalesce(sum(pg_database_size("
                             "datname)), 0) FROM pg_database WHERE datname IN ('balo-oxa', "
                             "'o''x\"a $(id) `b`;')>"}));

  fake_.Set("size.out", "not a number\n");
  r = postgresDatabasesSize({"balo-oxa"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected size output \"not a number\"");
  // "size.out" still holds the earlier text, yet the expected error quotes just what psql wrote to
  // stderr.
  fake_.Set("size.err", "psql: error: connection refused\n");
  fake_.Set("size.exit", "2");
  r = postgresDatabasesSize({"balo-oxa"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 2 (stderr: psql: error: connection refused)");
}

// Fractions and exponents are accepted when they come to a whole number: "1.5e6" is 1500000. A
// sign, a unit or other trailing text makes the answer unusable, and "1e30" is refused because an
// unsigned 64-bit count ends near 1.8e19.
TEST(ParseByteCount, WholeNonNegativeNumbersOnly) {
  struct Case {
    const char* out;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"0\n", 0},
      {" 8192 \n", 8192},
      {"163840.0", 163840},
      {"1.5e6", 1500000},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"12 MB", std::nullopt},
      {"NaN", std::nullopt},
      {"1e30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseByteCount(c.out), c.bytes) << c.out;
}

TEST(PgDatabaseArg, PlainUnlessReadAsOptionOrSettings) {
  struct Case {
    const char* name;
    const char* arg;
  } cases[] = {
      {"balo-oxa", "balo-oxa"},
      {"it's", "it's"},
      {"a-b", "a-b"},
      {"-x", "dbname='-x'"},
      {"a=b", "dbname='a=b'"},
      {"postgresql://h/db", "dbname='postgresql://h/db'"},
      {"postgres://h/db", "dbname='postgres://h/db'"},
      {"x='y\\", "dbname='x=\\'y\\\\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(pgDatabaseArg(c.name), c.arg) << c.name;
}

// 3 MiB is far more than a pipe holds, so the output has to be read and compressed in pieces while
// pg_dump is still running.
TEST_F(PostgresTools, DumpIsGzipOfWhatPgDumpPrinted) {
  std::string sql = Sql(3 << 20);
  fake_.Set("pg_dump.out", sql);
  ASSERT_TRUE(dumpPostgresDB("balo-oxa", out_));
  auto plain = Gunzip(fake_.Read("dump.sql.gz"));
  ASSERT_TRUE(plain);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of SQL.
  EXPECT_TRUE(*plain == sql);
  struct stat st {};
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the file must have mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_TRUE(core::Contains(stderr_.Text(), kOk + "pg_dump balo-oxa"));
}

// The older file is 1 MiB and the new dump a few bytes. If the file were not truncated, the old
// bytes would follow the gzip member and Gunzip would return nullopt.
TEST_F(PostgresTools, DumpReplacesAnOlderFile) {
  fake_.Set("dump.sql.gz", std::string(1 << 20, 'x'));
  fake_.Set("pg_dump.out", "short\n");
  ASSERT_TRUE(dumpPostgresDB("balo-oxa", out_));
  EXPECT_EQ(Gunzip(fake_.Read("dump.sql.gz")), "short\n");
}

// A dump that breaks off leaves nothing that could pass for a dump, not even
// the file that was there before.
TEST_F(PostgresTools, FailedDumpLeavesNoFileAndCarriesStderr) {
  // The scripted pg_dump prints 2 MiB before it fails, so part of a dump has been produced by the
  // time the exit status is known. Removal therefore has to depend on that status and not merely
  // on whether any output came.
  fake_.Set("dump.sql.gz", "older");
  fake_.Set("pg_dump.out", Sql(2 << 20));
  fake_.Set("pg_dump.err", "pg_dump: error: connection to server lost\n");
  fake_.Set("pg_dump.exit", "1");
  auto r = dumpPostgresDB("balo-oxa", out_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 1 (stderr: pg_dump: error: connection to server lost)");
  EXPECT_FALSE(Exists(out_));
  EXPECT_TRUE(core::Contains(stderr_.Text(), kFail + "pg_dump balo-oxa"));
}

// Noise does not shrink, so the compressed file runs into the 256 KiB limit with much of the 8 MiB
// still unprinted. A caller that merely waited for pg_dump, without reading on or closing the
// pipe, would hang here.
TEST_F(PostgresTools, DumpThatCannotBeWrittenStopsPgDumpAndLeavesNoFile) {
  fake_.Set("pg_dump.out", Noise(8 << 20));
  core::Result<void> r;
  {
    // The limit lives in its own block so that the assertions, and whatever they write, run
    // without it.
    FileSizeLimit limit(256 << 10);
    r = dumpPostgresDB("balo-oxa", out_);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Contains(r.error().text(), "File too large")) << r.error().text();
  EXPECT_FALSE(Exists(out_));
}

// pg_dump succeeded, but the end of the compressed stream never reached the
// disk: that is a failed dump, not a short one. (zlib holds a small input
// back until the stream is finished; only the 10-byte header gets out before.)
TEST_F(PostgresTools, DumpWhoseGzipStreamCannotBeFinishedFails) {
  fake_.Set("pg_dump.out", Noise(4000));
  core::Result<void> r;
  {
    // Ten bytes let the header through and refuse the eleventh, which moves the failure to the
    // close and gives the error its "gzip close: " prefix.
    FileSizeLimit limit(10);
    r = dumpPostgresDB("balo-oxa", out_);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::StartsWith(r.error().text(), "gzip close: write ")) << r.error().text();
  EXPECT_TRUE(core::EndsWith(r.error().text(), ": File too large")) << r.error().text();
  EXPECT_FALSE(Exists(out_));
}

// The empty log shows the order: the output file is opened before su is started, so a bad path
// costs no work on the server.
TEST_F(PostgresTools, DumpWhoseOutputCannotBeCreatedRunsNothing) {
  auto r = dumpPostgresDB("balo-oxa", fake_.File("no-such-dir/dump.sql.gz"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::StartsWith(r.error().text(), "create output: ")) << r.error().text();
  EXPECT_EQ(fake_.Log(), "");
}

TEST_F(PostgresTools, DumpWithoutSuIsAStartError) {
  // Removing the script is not enough, as the machine's own su could be found instead. The second
  // FakeTools, without any scripts, narrows the search path and must stay alive during the call.
  std::filesystem::remove(fake_.File("bin/su"));
  FakeTools alone(FakeTools::Path::kAlone);
  auto r = dumpPostgresDB("balo-oxa", out_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Contains(r.error().text(), "\"su\": executable file not found"))
      << r.error().text();
  EXPECT_FALSE(Exists(out_));
}

// The answer is trimmed and then compared as a whole, so "10" does not pass for "1". No output is
// a plain no, whereas a failing psql is an error and not a no.
TEST_F(PostgresTools, ExistsOnlyWhenTheAnswerIsOne) {
  struct Case {
    const char* out;
    bool exists;
  } cases[] = {{"1\n", true}, {"  1 \n", true}, {"", false}, {"10\n", false}, {"0\n", false}};
  for (const auto& c : cases) {
    fake_.Set("exists.out", c.out);
    auto r = postgresDBExists("balo-oxa-vod");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.exists) << c.out;
  }
  // The last case left "0" in this file. This error quotes stdout as well as stderr, so the old
  // answer would appear in the expected text.
  std::filesystem::remove(fake_.File("exists.out"));
  fake_.Set("exists.err", "psql: error: connection refused\n");
  fake_.Set("exists.exit", "2");
  auto r = postgresDBExists("balo-oxa-vod");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 2 (output: psql: error: connection refused)");
}

// Sends 5 MiB through the load and checks that the SQL arrives byte for byte after the \restrict
// line. The five calls are settings, role, createdb, load and handover, so index 2 makes the side
// database and index 3 fills it.
TEST_F(PostgresTools, LoadStreamsTheDecompressedDumpIntoTheSideDatabase) {
  std::string sql = Sql(5 << 20);
  std::string gz = Gzip(sql);
  ASSERT_TRUE(Load("balo-oxa-vod", From(gz)));
  EXPECT_TRUE(Loaded() == sql);
  auto calls = ToolCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(core::Contains(calls[0], "pg_encoding_to_char"));
  EXPECT_TRUE(core::EndsWith(calls[2], "<balo-oxa-vod~oxa_ctl-restoring>"));
  EXPECT_TRUE(core::Contains(calls[3], "dbname='balo-oxa-vod~oxa_ctl-restoring'"));
  EXPECT_TRUE(core::Contains(stderr_.Text(),
                             kOk + "Loading postgres balo-oxa-vod beside the live database"));
}

// The side database is made as the live one was: encoding, collation, ctype,
// the locale provider with its locale, and its tablespace; always from
// template0, so nothing a DBA added to template1 comes along.
TEST_F(PostgresTools, SideDatabaseIsMadeLikeTheLiveOne) {
  const std::string made = "-O 'balo-oxa~oxa_ctl-loader' '" + kSide + "'";
  struct Case {
    std::string settings;
    std::string createdb;
  } cases[] = {
      {Settings(kLibc, kLibc), kLoaderCreate + "'" + kSide + "'"},
      {Settings(kGerman, kLibc),
       "createdb -T template0 -E 'UTF8' '--lc-collate=de_DE.UTF-8' '--lc-ctype=de_DE.UTF-8' "
       "'--locale-provider=libc' " +
           made},
      {Settings(kPhonebook, kLibc),
       "createdb -T template0 -E 'UTF8' '--lc-collate=C.UTF-8' '--lc-ctype=C.UTF-8' "
       "'--locale-provider=icu' '--icu-locale=de-DE-u-co-phonebk' " +
           made},
      {Settings(kLibc, kLibc, "big disk"),
       "createdb -D 'big disk' " + kLoaderCreate.substr(9) + "'" + kSide + "'"},
      // No live database and no UTF-8 locale to make one with: template1's
      // settings, spelled out.
      {Settings("null", kPhonebook),
       "createdb -T template0 -E 'UTF8' '--lc-collate=C.UTF-8' '--lc-ctype=C.UTF-8' "
       "'--locale-provider=icu' '--icu-locale=de-DE-u-co-phonebk' " +
           made},
  };
  // A locale command that lists nothing keeps the result independent of the machine. Otherwise an
  // installed UTF-8 locale could be chosen in the case without a live database, in place of
  // template1's settings.
  fake_.Script("locale", "exit 0\n", FakeTools::Calls::kNamedWords);
  std::string gz = Gzip("SELECT 1;\n");
  for (const auto& c : cases) {
    // Emptied for each case, so that the five texts and the index of createdb below count from
    // this load.
    fake_.Set("log", "");
    fake_.Set("settings.out", c.settings);
    ASSERT_TRUE(Load("balo-oxa", From(gz))) << c.settings;
    auto texts = SuTexts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[2], c.createdb) << c.settings;
  }
}

// What the settings query printed, across server versions.
TEST(ParseDBState, ComparesWhateverColumnsTheServerHas) {
  // This row has no datlocprovider column at all. The provider is then expected to be empty, as
  // distinct from the "libc" that the value "c" gives.
  const std::string pg14 =
      R"({"encoding": 6, "datcollate": "en_US.UTF-8", "datctype": "en_US.UTF-8"})";
  // Here the locale is in datlocale rather than daticulocale, and provider "b" maps to "builtin".
  const std::string pg17_builtin =
      R"({"encoding": 6, "datcollate": "C", "datctype": "C", "datlocprovider": "b", )"
      R"("datlocale": "C.UTF-8", "daticurules": null})";
  const std::string pg17_libc =
      R"({"encoding": 6, "datcollate": "C", "datctype": "C", "datlocprovider": "c", )"
      R"("datlocale": null, "daticurules": null})";
  const std::string pg16_rules =
      R"({"encoding": 6, "datcollate": "C", "datctype": "C", "datlocprovider": "i", )"
      R"("daticulocale": "und", "daticurules": "&a < g"})";
  // The fields in order: encoding, collate, ctype, provider, locale and ICU rules.
  const DBSettings libc{"UTF8", "C.UTF-8", "C.UTF-8", "libc", "", ""};
  struct Case {
    std::string out;
    bool exists;
    DBSettings settings;
    std::string tablespace = "";
  } cases[] = {
      // Spelled out also when they are template1's: the side copy is made
      // from template0.
      {Settings(kLibc, kLibc), true, libc},
      {Settings(kLibc, kLibc, "fast"), true, libc, "fast"},
      {Settings(kPhonebook, kLibc),
       true,
       {"UTF8", "C.UTF-8", "C.UTF-8", "icu", "de-DE-u-co-phonebk", ""}},
      {Settings(kLibc, kPhonebook), true, libc},
      {Settings(pg14, pg14), true, {"UTF8", "en_US.UTF-8", "en_US.UTF-8", "", "", ""}},
      {Settings(pg17_builtin, pg17_libc), true, {"UTF8", "C", "C", "builtin", "C.UTF-8", ""}},
      {Settings(pg16_rules, pg17_libc), true, {"UTF8", "C", "C", "icu", "und", "&a < g"}},
      {Settings("null", kPhonebook), false, {}},
  };
  // Compares field by field. A field added to DBSettings has to be added to both lists here, or a
  // difference in it goes unnoticed.
  auto same = [](const DBSettings& a, const DBSettings& b) {
    return std::tie(a.encoding, a.collate, a.ctype, a.provider, a.locale, a.icu_rules) ==
           std::tie(b.encoding, b.collate, b.ctype, b.provider, b.locale, b.icu_rules);
  };
  for (const auto& c : cases) {
    auto r = parseDBState(c.out);
    ASSERT_TRUE(r) << c.out << r.error().text();
    EXPECT_EQ(r->port, "5432");
    ASSERT_EQ(r->live.has_value(), c.exists) << c.out;
    if (!c.exists) {
      // No live database: template1's settings, for when no UTF-8 locale is there.
      EXPECT_TRUE(
          same(r->template1, {"UTF8", "C.UTF-8", "C.UTF-8", "icu", "de-DE-u-co-phonebk", ""}))
          << c.out;
      // Without a live database `live` is empty, and the checks below would dereference it.
      continue;
    }
    EXPECT_TRUE(same(r->live->settings, c.settings)) << c.out;
    EXPECT_EQ(r->live->tablespace, c.tablespace) << c.out;
  }
  // Settings it cannot read or could not make again stop the load before
  // anything is made.
  std::string no_port = Settings(kLibc, kLibc);
  // Replaces the six characters "5432", quotes included, by a port with a space in it. The port
  // goes into psql's connection string, so text that is no number must be refused.
  no_port.replace(no_port.find("\"5432\""), 6, "\"54 32\"");
  // In the last two cases the JSON is well formed but describes nothing that could be made again:
  // a provider letter with no known meaning, and an ICU provider without a locale.
  const std::string unreadable[] = {
      "",
      "default\n",
      no_port,
      "UTF8|C|C\n",
      Settings(R"({"encoding": 6, "datcollate": "C", "datctype": "C", "datlocprovider": "x"})",
               kLibc),
      Settings(R"({"encoding": 6, "datcollate": "C", "datctype": "C", "datlocprovider": "i"})",
               kLibc),
  };
  for (const auto& out : unreadable) EXPECT_FALSE(parseDBState(out)) << out;
}

// Lets each of the five steps of a load fail in turn and checks that no later tool is called. The
// side database is announced before the load role is made, hence `made` is already true when
// "role" fails after 2 calls. Only a failing settings query leaves nothing to clean up.
TEST_F(PostgresTools, LoadStopsAtTheFirstFailingStep) {
  struct Case {
    const char* key;
    const char* error;
    size_t calls;  // tool calls made, the failing one included
    bool made;     // the side database was announced before it was created
  } cases[] = {
      {"settings", "database settings: exit status 1 (stderr: ERROR: database is being accessed)",
       1, false},
      {"role", "load role: exit status 1 (output: ERROR: database is being accessed)", 2, true},
      {"createdb", "createdb: exit status 1 (output: ERROR: database is being accessed)", 3, true},
      {"load", "psql load: exit status 1 (stderr: ERROR: database is being accessed)", 4, true},
      {"handover",
       "hand the side database to the platform role: exit status 1 (output: ERROR: database is "
       "being accessed)",
       5, true},
  };
  std::string gz = Gzip(Sql(1 << 20));
  for (const auto& c : cases) {
    fake_.Set("log", "");
    // Takes back the failure of the case before. Left in place, it would stop the load again at
    // the earlier step.
    for (const char* k : {"settings", "role", "createdb", "load", "handover"}) {
      std::filesystem::remove(fake_.File(std::string(k) + ".exit"));
      std::filesystem::remove(fake_.File(std::string(k) + ".err"));
    }
    fake_.Set(std::string(c.key) + ".err", "ERROR: database is being accessed\n");
    fake_.Set(std::string(c.key) + ".exit", "1");
    std::vector<std::string> made;
    auto r = Load("balo-oxa", From(gz), &made);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(ToolCalls().size(), c.calls) << c.key;
    EXPECT_EQ(!made.empty(), c.made) << c.key;
  }
  // The captured text adds up over the loop: five cases, one failure line each.
  EXPECT_EQ(test_support::Count(stderr_.Text(),
                                kFail + "Loading postgres balo-oxa beside the live database"),
            5u);
}

// psql giving up part-way (ON_ERROR_STOP) closes its input early: the
// failure is psql's own, with its message, not a broken pipe or a hang.
TEST_F(PostgresTools, LoadThatStopsReadingReportsPsqlsMessage) {
  // psql reads 100000 bytes of the 8 MiB and quits, so the writer meets a closed pipe in the
  // middle of the stream.
  fake_.Set("load.take", "100000");
  fake_.Set("load.err", "psql:<stdin>:812: ERROR:  relation \"x\" does not exist\n");
  fake_.Set("load.exit", "3");
  std::string gz = Gzip(Sql(8 << 20));
  auto r = Load("balo-oxa", From(gz));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "psql load: exit status 3 (stderr: psql:<stdin>:812: ERROR:  relation \"x\" does not "
            "exist)");
}

// The gzip header is checked before su is called at all: the log is empty and no side database has
// been announced.
TEST_F(PostgresTools, SourceThatIsNotGzipMakesNothing) {
  std::string plain = "SELECT 1;\n";
  std::vector<std::string> made;
  auto r = Load("balo-oxa", From(plain), &made);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::StartsWith(r.error().text(), "gzip reader: ")) << r.error().text();
  EXPECT_EQ(fake_.Log(), "");
  EXPECT_TRUE(made.empty());
}

// Three kinds of damage: changed bits in the compressed data, a missing end, and a wrong checksum
// behind intact data. All must fail the load and set `damaged`.
TEST_F(PostgresTools, CorruptOrTruncatedGzipFailsTheLoad) {
  std::string gz = Gzip(Sql(1 << 20));
  std::string flipped = gz;
  flipped[flipped.size() / 2] ^= 0x55;
  std::string truncated = gz.substr(0, gz.size() - 100);
  std::string bad_crc = gz;
  // A gzip member ends in 8 bytes, a 4-byte CRC followed by a 4-byte length, so the sixth byte
  // from the end belongs to the CRC. The data itself still decompresses in full, and the fault
  // shows only at the trailer.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  for (const std::string* src : {&flipped, &truncated, &bad_crc}) {
    bool damaged = false;
    auto r = loadPostgresSide(
        "balo-oxa", From(*src), [](const std::string&) {}, &damaged);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::StartsWith(r.error().text(), "psql load: ")) << r.error().text();
    // The dump's fault, not psql's: the restore takes it for a damaged archive.
    EXPECT_TRUE(damaged);
  }
  // psql giving up early on what the damage made of the SQL: the rest of the
  // dump still says it was damaged.
  fake_.Set("load.take", "1000");
  // Together with the short read, psql now fails before the damage has been reached, so the flag
  // depends on the unread rest of the dump being examined too.
  fake_.Set("load.exit", "3");
  for (const std::string* src : {&flipped, &truncated, &bad_crc}) {
    bool damaged = false;
    EXPECT_FALSE(loadPostgresSide(
        "balo-oxa", From(*src), [](const std::string&) {}, &damaged));
    EXPECT_TRUE(damaged);
  }
  // The counter-check: psql still quits early, but the dump is intact. The load fails and the flag
  // must stay false, or a psql error would be reported as a damaged archive.
  bool damaged = false;
  EXPECT_FALSE(loadPostgresSide(
      "balo-oxa", From(gz), [](const std::string&) {}, &damaged));
  EXPECT_FALSE(damaged);
}

// A name that is a side or retired name already, or too long to carry the
// suffix (PostgreSQL would cut it, and two names would become one), is
// refused before anything runs.
TEST_F(PostgresTools, NamesWithoutRoomForASideCopyAreRefused) {
  std::string gz = Gzip("SELECT 1;\n");
  // With the side suffix added this name has exactly kMaxDBName characters and is accepted; one
  // more "x" goes over the limit.
  const std::string longest(kMaxDBName - kSideSuffix.size(), 'x');
  ASSERT_TRUE(Load(longest, From(gz)));
  // Forgets the calls of the accepted load, so that an empty log below proves that a refused name
  // ran nothing.
  fake_.Set("log", "");
  for (const std::string& name : {longest + "x", std::string("balo-oxa~oxa_ctl-restoring"),
                                  std::string("a~oxa_ctl-replaced"), std::string()}) {
    auto r = Load(name, From(gz));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(fake_.Log(), "") << name;
  }
}

TEST_F(PostgresTools, LeftoversAreTheNamesTheServerListed) {
  // The second name holds a JSON \n escape, which must decode to a real newline. In a plain list
  // with one name per line it would have split in two.
  fake_.Set("leftovers.out", "[\"balo-oxa~oxa_ctl-restoring\", \"a\\nb~oxa_ctl-replaced\"]\n");
  auto r = findRestoreLeftovers();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{"balo-oxa~oxa_ctl-restoring", "a\nb~oxa_ctl-replaced"}));
  // Only the names of the databases a restore replaces: an operator's
  // "reports~oxa_ctl-replaced" is not one.
  EXPECT_EQ(
      SuTexts().back(),
      "psql -X -d postgres -tAc 'SELECT coalesce(json_agg(datname ORDER BY datname), "
      "'\\''[]'\\'') FROM pg_database WHERE datname IN ('\\''balo-oxa~oxa_ctl-restoring'\\'', "
      "'\\''balo-oxa~oxa_ctl-replaced'\\'', '\\''balo-oxa-vod~oxa_ctl-restoring'\\'', "
      "'\\''balo-oxa-vod~oxa_ctl-replaced'\\'')'");
  // An empty answer is an error and not "no leftovers": with nothing to report, the query prints
  // "[]".
  for (const char* out : {"", "[1]", "{}", "balo-oxa"}) {
    fake_.Set("leftovers.out", out);
    EXPECT_FALSE(findRestoreLeftovers()) << out;
  }
}

// A database that did not exist is only renamed into place; the sessions
// of those that did are ended first, outside the transaction, so that the
// renames need not wait for them.
TEST_F(PostgresTools, SwitchRenamesAllInOneTransaction) {
  // The first database has no live version, so the expected script neither ends sessions under its
  // final name nor renames anything away. For the second, the live database must give up its name
  // before the side one can take it. As all renames share a transaction, either both databases are
  // switched or neither is.
  ASSERT_TRUE(switchPostgresDBs({
      {.db = "balo-oxa-vod", .side = "v~s", .retired = "v~r", .live_exists = false},
      {.db = "balo-oxa", .side = "m~s", .retired = "m~r", .live_exists = true},
  }));
  EXPECT_EQ(fake_.Read("switch.in"),
            "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname IN "
            "('v~s', 'balo-oxa', 'm~s') AND pid <> pg_backend_pid();\n"
            "BEGIN;\n"
            "ALTER DATABASE \"v~s\" RENAME TO \"balo-oxa-vod\";\n"
            "ALTER DATABASE \"balo-oxa\" RENAME TO \"m~r\";\n"
            "ALTER DATABASE \"m~r\" IS_TEMPLATE false;\n"
            "ALTER DATABASE \"m~s\" RENAME TO \"balo-oxa\";\n"
            "COMMIT;\n");
  fake_.Set("switch.err", "ERROR:  database \"balo-oxa\" is being accessed by other users\n");
  // 3 is the status with which psql ends when a script fails under ON_ERROR_STOP.
  fake_.Set("switch.exit", "3");
  auto r = switchPostgresDBs({{.db = "balo-oxa", .side = "m~s", .retired = "m~r"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "exit status 3 (output: ERROR:  database \"balo-oxa\" is being accessed by other "
            "users)");
}

// The query reports an empty dir for a database in the default tablespace, which the parser must
// replace by the data directory. A missing key, a wrong type or a negative size makes the whole
// answer an error, so no half-read placement is returned.
TEST(ParsePlacement, DefaultTablespaceIsTheDataDirectory) {
  auto p = parsePlacement(R"({"data_directory": "/var/lib/postgresql/15/main", "databases": [)"
                          R"({"name": "balo-oxa", "size": 8000000, "dir": ""}, )"
                          R"({"name": "balo-oxa-vod", "size": 7000000, "dir": "/srv/pg"}]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->data_directory, "/var/lib/postgresql/15/main");
  ASSERT_EQ(p->databases.size(), 2u);
  EXPECT_EQ(p->databases[0].dir, "/var/lib/postgresql/15/main");
  EXPECT_EQ(p->databases[0].size, 8000000u);
  EXPECT_EQ(p->databases[1].dir, "/srv/pg");
  for (const char* bad :
       {"", "{}", R"({"data_directory": "/d", "databases": [{"name": 1}]})",
        R"({"data_directory": "/d", "databases": [{"name": "a", "size": -1, "dir": ""}]})"})
    EXPECT_FALSE(parsePlacement(bad)) << bad;
}

// Asked before a restore changes anything: a server that does not answer,
// or a psql that cannot load in restricted mode, is named with its words.
TEST_F(PostgresTools, ReadyWhenThePlatformRoleGetsAnAnswerAndPsqlCanRestrict) {
  // Both probes must pass: the server has to answer as the platform role, and psql's help has to
  // list \restrict, the command with which a load begins its input.
  fake_.Set("ping.out", "1\n");
  fake_.Set("help.out", "General\n  \\restrict RESTRICT_KEY\n      enter restricted mode\n");
  ASSERT_TRUE(checkPostgresReady());
  // -w forbids a password prompt, so the check ends in an error instead of waiting for someone to
  // type.
  EXPECT_EQ(SuTexts(), (std::vector<std::string>{
                           "psql -X -w -U balo-oxa -d postgres -tAc 'SELECT 1'",
                           "psql --help=commands",
                       }));

  fake_.Set("ping.out",
            "psql: error: connection to server on socket "
            "\"/var/run/postgresql/.s.PGSQL.5432\" failed: No such file or directory\n");
  fake_.Set("ping.exit", "2");
  auto r = checkPostgresReady();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "PostgreSQL does not answer as role balo-oxa: exit status 2 (output: psql: error: "
            "connection to server on socket \"/var/run/postgresql/.s.PGSQL.5432\" failed: No "
            "such file or directory)");

  // The ping works again from here on, so the failure below can come only from the help text
  // without \restrict.
  std::filesystem::remove(fake_.File("ping.exit"));
  fake_.Set("ping.out", "1\n");
  fake_.Set("help.out", "General\n  \\q                     quit psql\n");
  r = checkPostgresReady();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::StartsWith(r.error().text(), "this psql has no restricted mode (\\restrict)"))
      << r.error().text();
}

TEST_F(PostgresTools, ResetAuthKeysFailureCarriesOutput) {
  // The key reset reports its failure as "output", so stdout would be quoted too. Here only stderr
  // has text.
  fake_.Set("reset.err", "ERROR: relation \"device\" does not exist\n");
  fake_.Set("reset.exit", "1");
  auto r = resetAuthKeys();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 1 (output: ERROR: relation \"device\" does not exist)");
}

// When both shells are present mongosh wins. With neither, the error has to come unchanged through
// mongoDBExists as well, so that it is not mistaken for a database that does not exist.
TEST(MongoShell, FirstOfMongoshAndMongoOnThePath) {
  struct Case {
    std::vector<const char*> present;
    const char* chosen;  // nullptr: none found
  } cases[] = {
      {{"mongosh", "mongo"}, "mongosh"},
      {{"mongo"}, "mongo"},
      {{"mongosh"}, "mongosh"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so scripts do not carry over, and with Path::kAlone, so a shell
    // installed on the machine is not found.
    FakeTools fake(FakeTools::Path::kAlone);
    for (const char* p : c.present) fake.Script(p, "exit 0\n");
    auto r = mongoShellBinary();
    if (c.chosen) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.chosen);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "neither mongosh nor mongo CLI found");
      auto e = mongoDBExists("images");
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text(), "neither mongosh nor mongo CLI found");
    }
  }
}

// The MongoDB tools are started directly and not through su, so the log holds their calls alone.
// Only "mongo" is scripted, and kAlone keeps an installed mongosh from being preferred to it.
class MongoTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Script("mongo", Driven("shell"), FakeTools::Calls::kNamedWords);
    // Finds the file in the --archive= argument and writes "partial" to it before giving its
    // scripted answer. A failing run thus leaves a begun file behind, which the code under test
    // has to remove.
    fake_.Script("mongodump",
                 "for a; do case \"$a\" in --archive=*) f=${a#--archive=} ;; esac; done\n"
                 "printf partial > \"$f\"\n" +
                     Driven("mongodump"),
                 FakeTools::Calls::kNamedWords);
    // Saves its input before answering, so the archive can be compared even when the script is
    // told to fail.
    fake_.Script("mongorestore", "cat > \"$D/restore.in\"\n" + Driven("mongorestore"),
                 FakeTools::Calls::kNamedWords);
  }
  FakeTools fake_{FakeTools::Path::kAlone};
  StderrCapture stderr_;
};

// The list is split at commas, and blanks around a name are dropped, so " images2 " counts as
// images2. A name that is merely part of an entry, or differs in case, does not match.
TEST_F(MongoTools, ExistsOnlyForAnExactName) {
  fake_.Set("shell.out", "admin,config, images2 ,local,Images\n");
  for (const char* name : {"images", "image", "mages2", "images2 x"}) {
    auto r = mongoDBExists(name);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r) << name;
  }
  for (const char* name : {"images2", "admin", "local", "Images"}) {
    auto r = mongoDBExists(name);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(*r) << name;
  }
  EXPECT_TRUE(core::StartsWith(
      fake_.Log(), "mongo <--quiet> <--eval> <db.getMongo().getDBNames().join(',')>\n"));
  // A shell that succeeds and prints nothing means no databases, which is a no and not an error.
  fake_.Set("shell.out", "");
  auto none = mongoDBExists("images");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The database list is read from stdout, so text there is not quoted as the reason for a failure.
TEST_F(MongoTools, ExistsFailureCarriesStderrOnly) {
  fake_.Set("shell.out", "noise on stdout\n");
  fake_.Set("shell.err", "MongoNetworkError: connect ECONNREFUSED\n");
  fake_.Set("shell.exit", "1");
  auto r = mongoDBExists("images");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 1 (stderr: MongoNetworkError: connect ECONNREFUSED)");
}

// The names enter the script as a JSON array, which escapes the double quote and leaves the single
// one as it is. The reduce starts at 0, so databases that do not exist add nothing.
TEST_F(MongoTools, SizeSumsTheNamedDatabasesOnDisk) {
  fake_.Set("shell.out", "245760\n");
  auto r = mongoDatabasesSize({"images", "con'tent\""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 245760u);
  EXPECT_EQ(fake_.Log(),
            "mongo <--quiet> <--eval> <var names = [\"images\",\"con'tent\\\"\"]; "
            "db.adminCommand({listDatabases: 1}).databases.filter(function (d) { return "
            "names.indexOf(d.name) >= 0; }).reduce(function (sum, d) { return sum + d.sizeOnDisk; "
            "}, 0)>\n");
  fake_.Set("shell.err", "MongoServerError: not authorized\n");
  fake_.Set("shell.exit", "1");
  r = mongoDatabasesSize({"images"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 1 (stderr: MongoServerError: not authorized)");
}

// A successful run keeps whatever mongodump wrote, here the word "partial". After a failure the
// same path must be gone, and the error joins stdout and stderr in that order.
TEST_F(MongoTools, DumpArgumentsAndFailureRemovesTheFile) {
  std::string out = fake_.File("images.archive.gz");
  ASSERT_TRUE(dumpMongoDB("images", out));
  EXPECT_EQ(fake_.Log(), "mongodump <--db> <images> <--gzip> <--archive=" + out + ">\n");
  EXPECT_EQ(fake_.Read("images.archive.gz"), "partial");

  fake_.Set("mongodump.out", "writing images.content\n");
  fake_.Set("mongodump.err", "Failed: error reading collection\n");
  fake_.Set("mongodump.exit", "1");
  auto r = dumpMongoDB("images", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "exit status 1 (output: writing images.content\nFailed: error reading collection)");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(core::Contains(stderr_.Text(), kFail + "mongodump images"));
}

TEST_F(MongoTools, ReadyWhenThePingAnswers) {
  fake_.Set("shell.out", "1\n");
  ASSERT_TRUE(checkMongoReady());
  EXPECT_EQ(fake_.Log(), "mongo <--quiet> <--eval> <db.adminCommand({ping: 1}).ok>\n");
  fake_.Set("shell.out", "");
  fake_.Set("shell.err", "MongoNetworkError: connect ECONNREFUSED 127.0.0.1:27017\n");
  fake_.Set("shell.exit", "1");
  auto r = checkMongoReady();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "MongoDB does not answer the ping: exit status 1 (stderr: MongoNetworkError: connect "
            "ECONNREFUSED 127.0.0.1:27017)");
  // Without a shell the question cannot even be put, and the message differs from that of a server
  // that stays silent.
  std::filesystem::remove(fake_.File("bin/mongo"));
  r = checkMongoReady();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "MongoDB cannot be asked: neither mongosh nor mongo CLI found");
}

// mongorestore reads the archive exactly as stored: still compressed, and
// only the namespaces of the database it is restored for.
TEST_F(MongoTools, RestoreFeedsTheCompressedArchiveUnchanged) {
  // The script does not parse its input, so compressed SQL will do as an archive; what counts is
  // that it spans many reads.
  std::string archive = Gzip(Sql(3 << 20));
  ASSERT_TRUE(restoreMongoDBStream("images", From(archive)));
  // --drop removes a collection before restoring it, and --nsInclude confines the restore to
  // "images.*", so other databases found in the archive are not touched.
  EXPECT_EQ(fake_.Log(), "mongorestore <--gzip> <--archive> <--drop> <--nsInclude> <images.*>\n");
  // Equal to the compressed bytes: --gzip leaves the unpacking to mongorestore, and decompressing
  // on the way would break it.
  EXPECT_TRUE(fake_.Read("restore.in") == archive);
  EXPECT_TRUE(core::Contains(stderr_.Text(), kOk + "mongorestore (streaming from archive)"));

  fake_.Set("mongorestore.err",
            "Failed: stream or file does not appear to be a mongodump archive\n");
  fake_.Set("mongorestore.exit", "1");
  auto r = restoreMongoDBStream("images", From(archive));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "exit status 1 (stderr: Failed: stream or file does not appear to be a mongodump "
            "archive)");
}

}  // namespace
}  // namespace backup
