/*
 * Checks PostgreSQL setup edits and shell command strings by comparing whole results with literal
 * expected text. The pg_hba.conf and max_connections tests pass file content in as a string and
 * get the edited content back. The pg_hba.conf tests also feed that result in again, because setup
 * may run more than once on the same machine. The locale picker answers with an empty string when
 * nothing suits, and the command builders take that same empty string to mean that no locale
 * options are wanted.
 */
#include "setup/pg_config_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setup {
namespace {

// The column spacing of these two lines is part of the expectation: inserted lines are compared
// byte for byte, while an existing rule with other spacing is accepted and left as it stands.
constexpr std::string_view kLocalTrust =
    "local   all             balo-oxa                                trust\n";
constexpr std::string_view kHostTrust =
    "host    all             balo-oxa        127.0.0.1/32            trust\n";

// The tail of Debian's stock pg_hba.conf.
constexpr std::string_view kStockHba =
    "# configuration parameter, or via the -i or -h command line switches.\n"
    "\n"
    "\n"
    "# DO NOT DISABLE!\n"
    "#\n"
    "# Database administrative login by Unix domain socket\n"
    "local   all             postgres                                peer\n"
    "\n"
    "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
    "\n"
    "# \"local\" is for Unix domain socket connections only\n"
    "local   all             all                                     peer\n"
    "# IPv4 local connections:\n"
    "host    all             all             127.0.0.1/32            scram-sha-256\n"
    "host    replication     all             ::1/128                 scram-sha-256\n";

// PostgreSQL uses the first pg_hba.conf rule that matches a connection, so trust lines placed
// below "local all all peer" would have no effect. The new lines go above the comment block that
// belongs to the first rule, not between that block and its rule, and a blank line is added to
// keep the two apart.
TEST(PgHbaTrust, StockFileGetsPlatformLinesAboveFirstRuleAndNothingElseChanges) {
  std::string expected =
      "# configuration parameter, or via the -i or -h command line switches.\n"
      "\n"
      "\n" +
      std::string(kLocalTrust) + std::string(kHostTrust) +
      "\n"
      "# DO NOT DISABLE!\n"
      "#\n"
      "# Database administrative login by Unix domain socket\n"
      "local   all             postgres                                peer\n"
      "\n"
      "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
      "\n"
      "# \"local\" is for Unix domain socket connections only\n"
      "local   all             all                                     peer\n"
      "# IPv4 local connections:\n"
      "host    all             all             127.0.0.1/32            scram-sha-256\n"
      "host    replication     all             ::1/128                 scram-sha-256\n";
  auto once = EnsurePlatformTrust(kStockHba);
  EXPECT_EQ(once, expected);
  EXPECT_EQ(EnsurePlatformTrust(once), once);
}

// Only the position above the first foreign rule counts, not the order of the two platform lines:
// with the host line already on top, the local line is placed after it. Lines found further down
// are taken out of their old place, and a comment such as "# ours" stays behind. A blank line
// follows the inserted pair when a comment comes next, but not when a rule does.
TEST(PgHbaTrust, Cases) {
  const std::string L(kLocalTrust), H(kHostTrust);
  const std::string rule = "local   all             all                                     peer\n";
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"already on top, other spacing",
       "local all balo-oxa trust\nhost all balo-oxa 127.0.0.1/32 trust\n" + rule,
       "local all balo-oxa trust\nhost all balo-oxa 127.0.0.1/32 trust\n" + rule},
      {"later in the file: moved up, not duplicated",
       rule + "# ours\n" + H + "host all all ::1/128 md5\n" + L,
       L + H + rule + "# ours\n" + "host all all ::1/128 md5\n"},
      {"only the local line on top: host added beside it", L + rule, L + H + rule},
      {"only the host line on top, local line later", H + rule + L, H + L + rule},
      {"a commented-out line does not count", "#" + L + rule, L + H + "\n#" + L + rule},
      {"a platform md5 rule is another rule", "local all balo-oxa md5\n",
       L + H + "local all balo-oxa md5\n"},
      {"no rules: appended", "# only comments\n", "# only comments\n" + L + H},
      {"no rules, no final newline", "# only comments", "# only comments\n" + L + H},
      {"empty file", "", L + H},
      {"CRLF file keeps CRLF", "local all all peer\r\n",
       "local   all             balo-oxa                                trust\r\n"
       "host    all             balo-oxa        127.0.0.1/32            trust\r\n"
       "local all all peer\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is passed as full file content, so the missing final newline, the empty file and
    // the CRLF endings reach the edit unchanged.
    auto got = EnsurePlatformTrust(c.in);
    EXPECT_EQ(got, c.want);
    // Feeding back the result, not the input, would reveal a blank line or a rule that is added on
    // every run.
    EXPECT_EQ(EnsurePlatformTrust(got), got) << "second run must change nothing";
  }
}

// Just the digits are replaced, so spacing, trailing comments and line endings survive. The value
// must end after 100, or 1000 would become 3000, and blanks around the equals sign must not
// stretch over a newline, or the two split cases would be edited.
TEST(PgMaxConnections, OnlyExactly100OnItsOwnLineBecomes300) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"max_connections = 100\n", "max_connections = 300\n"},
      {"max_connections = 100\t\t\t# (change requires restart)\n",
       "max_connections = 300\t\t\t# (change requires restart)\n"},
      {"  max_connections=100", "  max_connections=300"},
      {"max_connections = 100\r\n", "max_connections = 300\r\n"},
      {"port = 5432\nmax_connections = 100 \nshared_buffers = 128MB\n",
       "port = 5432\nmax_connections = 300 \nshared_buffers = 128MB\n"},
      // A Latin-1 comment is bytes, not UTF-8; it must not hide the line.
      {"max_connections = 100\t# Verbindungen (\xe4ndern erfordert Neustart)\n",
       "max_connections = 300\t# Verbindungen (\xe4ndern erfordert Neustart)\n"},
      // Left alone: other values, commented out, and a value on the next line.
      {"max_connections = 200\n", "max_connections = 200\n"},
      {"max_connections = 1000\n", "max_connections = 1000\n"},
      {"#max_connections = 100\n", "#max_connections = 100\n"},
      {"max_connections =\n100\n", "max_connections =\n100\n"},
      {"max_connections\n= 100\n", "max_connections\n= 100\n"},
      // The later line is the one PostgreSQL uses; the earlier 100 still goes.
      {"max_connections = 100\nmax_connections = '200'\n",
       "max_connections = 300\nmax_connections = '200'\n"},
  };
  for (const auto& c : cases) {
    auto got = RaiseMaxConnections(c.in);
    // The check has to come before the dereference below, since a failed result holds an error and
    // no text. It also ends the whole test at the first failing case.
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(PgMaxConnections, LimitLeftAt100IsAnError) {
  // Forms PostgreSQL reads as 100 that the edit does not rewrite.
  struct Case {
    std::string in;
    int line;
  } cases[] = {
      {"MAX_CONNECTIONS = 100\n", 1},
      {"port = 5432\nmax_connections = '100'\t# quoted\n", 2},
      {"max_connections 100\n", 1},
      {"max_connections = 100\nmax_connections=0100 # again\n", 2},
  };
  for (const auto& c : cases) {
    auto got = RaiseMaxConnections(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(),
              "line " + std::to_string(c.line) +
                  " still sets max_connections to 100 in a form this tool does not edit; set it "
                  "to 300 by hand")
        << c.in;
  }
}

TEST(PgLocale, PicksPreferredThenSortedUtf8ThenNothing) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {{"C", "C.utf8", "en_US.utf8", "POSIX"}, "en_US.utf8"},
      {{"en_US.utf8", "en_US.UTF-8"}, "en_US.UTF-8"},
      {{"C.utf8", "de_DE.utf8"}, "C.utf8"},
      {{"de_DE.utf8"}, "de_DE.utf8"},
      {{"fr_FR.utf8", "de_DE.UTF-8", "C"}, "de_DE.UTF-8"},
      {{"  en_US.utf8 \r", ""}, "en_US.utf8"},
      {{"C", "POSIX", "de_DE@euro", "de_DE.ISO-8859-1"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PickDBLocale(c.lines), c.want);
}

// The locale options end in a space so that they can be put straight in front of the next
// argument, and an empty locale leaves no stray gap. template0 is needed because PostgreSQL
// refuses an encoding or locale that differs from the one in another template. The grep makes
// creation run just when the query finds no row, so the command can be repeated.
TEST(PgCommands, ExactShellTexts) {
  EXPECT_EQ(LocaleOption("en_US.utf8"), "-E UTF8 -T template0 --locale=en_US.utf8 ");
  EXPECT_EQ(LocaleOption(""), "");
  EXPECT_EQ(CreateRoleCommand(),
            "psql -tc \"SELECT 1 FROM pg_roles WHERE rolname='balo-oxa'\" | grep -q 1 || "
            "createuser balo-oxa");
  EXPECT_EQ(CreateDatabaseCommand("balo-oxa-vod", "en_US.utf8"),
            "psql -tc \"SELECT 1 FROM pg_database WHERE datname='balo-oxa-vod'\" | grep -q 1 || "
            "createdb -E UTF8 -T template0 --locale=en_US.utf8 -O balo-oxa balo-oxa-vod");
  EXPECT_EQ(CreateDatabaseCommand("balo-oxa-vod", ""),
            "psql -tc \"SELECT 1 FROM pg_database WHERE datname='balo-oxa-vod'\" | grep -q 1 || "
            "createdb -O balo-oxa balo-oxa-vod");
}

// Two layers of quoting are at work. For it's, SQL needs 'it''s', while the createdb argument
// closes the shell quote, adds an escaped quote and opens it again: 'it'\''s'. With $(reboot) the
// whole query moves into single quotes, and each quote inside it, including those around the SQL
// literal, gets the same treatment.
TEST(PgCommands, ValuesCannotEscapeTheirShellWordOrSqlLiteral) {
  // A quote is doubled for SQL; the shell sees one word either way.
  EXPECT_EQ(CreateDatabaseCommand("it's", ""),
            "psql -tc \"SELECT 1 FROM pg_database WHERE datname='it''s'\" | grep -q 1 || "
            "createdb -O balo-oxa 'it'\\''s'");
  // Characters the shell expands inside double quotes force single quotes.
  EXPECT_EQ(CreateDatabaseCommand("$(reboot)", "en_US.UTF-8;reboot"),
            "psql -tc 'SELECT 1 FROM pg_database WHERE datname='\\''$(reboot)'\\''' | grep -q 1 || "
            "createdb -E UTF8 -T template0 '--locale=en_US.UTF-8;reboot' -O balo-oxa '$(reboot)'");
}

}  // namespace
}  // namespace setup
