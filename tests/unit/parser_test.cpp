/*
 * Checks how oxa_ctl reads its command line, at two levels. The Parse tests go through Harness,
 * whose dispatcher notes the chosen command and leftover words instead of running anything, so a
 * test can compare the outcome's kind and text with what was filled into Opts. The RunCommandLine
 * test goes one level up: it points descriptors 1 and 2 at temporary files and checks the exit
 * status and both streams. Parsing writes into Opts in place, so table-driven tests build a new
 * Harness for each row.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "catalog/catalogue_text.h"
#include "catalog/oxa_manager.h"
#include "cli/opts.h"
#include "core/text.h"

namespace cli {
namespace {

using Kind = ParseOutcome::Kind;

// Error texts are compared with this list word for word. It is sorted by name and has "or" before
// the last entry, so a new command has to be added here in its sorted place.
const std::string kAllCommands =
    "add-service, backup, disable-logging, disable-services-autostart, disable-vod, "
    "enable-logging, enable-services-autostart, enable-vod, install, restore, setup-search, "
    "start-all-services, status, stop-all-services or update";

// Parses over a fresh table; the dispatcher records instead of running.
struct Harness {
  // Must stay declared before root: members are initialised in declaration order, and the table is
  // built over this object. The commands handed to the dispatcher point into it as well.
  Opts opts;
  CommandSpec root = BuildCommandTable(opts);
  CommonOptionsCommander* got = nullptr;
  std::vector<std::string> got_args;
  int dispatched = 0;
  // Success by default. A test that wants the command itself to fail sets this before calling
  // Parse.
  core::Result<void> reply;

  ParseOutcome Parse(const std::vector<std::string>& args) {
    // The cli:: prefix is needed because this member function hides the free function of the same
    // name.
    return cli::Parse(root, args, "oxa_ctl",
                      [this](CommonOptionsCommander* c, const std::vector<std::string>& a) {
                        // Counting, rather than setting a flag, lets a test tell one run of the
                        // command from two.
                        ++dispatched;
                        got = c;
                        got_args = a;
                        return reply;
                      });
  }
};

// A help row: the left column, padding, then the right column, on one line.
bool HasRow(const std::string& help, const std::string& left, const std::string& right) {
  // Looks for one line that holds both columns, so a name and a description found on different
  // rows do not count as a match.
  for (const auto& line : core::Lines(help)) {
    // Trimming removes the row's indentation, so the left column can be tested from the first
    // character.
    auto t = core::Trim(line);
    // The space after left stops a name from matching a longer one that begins with it. What
    // remains between the columns must be blank: for "backup   Save" with left "backup" and right
    // "Save", the middle is 13 - 6 - 4 = 3 spaces, which trim to nothing.
    if (t.starts_with(left + " ") && t.ends_with(" " + right) &&
        core::Trim(t.substr(left.size(), t.size() - left.size() - right.size())).empty())
      return true;
  }
  return false;
}

using Pick = std::function<CommonOptionsCommander*(Opts&)>;

// A repeatable option keeps every value in order; a plain one the last.
TEST(Parse, RepeatableOptionsCollectEveryValue) {
  Harness h;
  // Mixes the two ways of giving a value, as the next word and after an equals sign; both must
  // append to the same list.
  auto out = h.Parse({"backup", "--encrypt-to", "age1a", "--encrypt-to=age1b", "--encrypt-to-file",
                      "/k", "--copy-to=s3://x/", "--copy-to=s3://y/", "p"});
  ASSERT_EQ(out.kind, Kind::kDispatched) << out.text;
  EXPECT_EQ(h.opts.Backup.EncryptTo, (std::vector<std::string>{"age1a", "age1b"}));
  EXPECT_EQ(h.opts.Backup.EncryptToFiles, (std::vector<std::string>{"/k"}));
  EXPECT_EQ(h.opts.Backup.CopyTo, "s3://y/");
  EXPECT_EQ(h.opts.Backup.Args.Path, "p");
}

TEST(Parse, SelectsTheCommandAndPassesLeftoverWords) {
  struct Case {
    std::vector<std::string> args;
    // A function rather than a pointer, because the expected command lives inside an Opts that
    // does not exist until the loop builds its Harness.
    Pick want;
    // Only words that no positional took. The path given to restore goes into its Args.Path, so
    // that row expects nothing here.
    std::vector<std::string> rest;
  } cases[] = {
      {{"install"}, [](Opts& o) { return &o.Install; }, {}},
      {{"update"}, [](Opts& o) { return &o.Update; }, {}},
      {{"add-service"}, [](Opts& o) { return &o.AddService; }, {}},
      {{"start-all-services", "ignored"}, [](Opts& o) { return &o.StartAllServices; }, {"ignored"}},
      {{"stop-all-services"}, [](Opts& o) { return &o.StopAllServices; }, {}},
      {{"enable-services-autostart"}, [](Opts& o) { return &o.EnableServicesAutostart; }, {}},
      {{"disable-services-autostart"}, [](Opts& o) { return &o.DisableServicesAutostart; }, {}},
      {{"enable-logging", "manager-balo-auth"},
       [](Opts& o) { return &o.EnableLogging; },
       {"manager-balo-auth"}},
      {{"disable-logging", "auth", "extra"},
       [](Opts& o) { return &o.DisableLogging; },
       {"auth", "extra"}},
      {{"enable-logging"}, [](Opts& o) { return &o.EnableLogging; }, {}},
      {{"enable-vod"}, [](Opts& o) { return &o.EnableVod; }, {}},
      {{"disable-vod"}, [](Opts& o) { return &o.DisableVod; }, {}},
      {{"backup"}, [](Opts& o) { return &o.Backup; }, {}},
      {{"restore", "/b.tar.gz"}, [](Opts& o) { return &o.Restore; }, {}},
      {{"setup-search"}, [](Opts& o) { return &o.SetupSearch; }, {}},
      {{"status"}, [](Opts& o) { return &o.Status; }, {}},
      {{"setup-search", "doctor"}, [](Opts& o) { return &o.SetupSearch.DoctorCommand; }, {}},
      // A sub-command's name is only one while no other word came first.
      {{"setup-search", "x", "doctor"}, [](Opts& o) { return &o.SetupSearch; }, {"x", "doctor"}},
      // Words after the command are not sub-commands of commands without any.
      {{"install", "help"}, [](Opts& o) { return &o.Install; }, {"help"}},
      {{"install", "--", "--version"}, [](Opts& o) { return &o.Install; }, {"--version"}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto out = h.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows after
    // it.
    EXPECT_EQ(out.kind, Kind::kDispatched) << label << ": " << out.text;
    EXPECT_EQ(h.dispatched, 1) << label;
    // Compares addresses, not names, so a table entry wired to the wrong member of Opts is caught.
    EXPECT_EQ(h.got, c.want(h.opts)) << label;
    EXPECT_EQ(h.got_args, c.rest) << label;
  }
}

TEST(Parse, FillsOptionsAndPositionalsWhereverTheyStand) {
  {
    Harness h;
    // The path stands before the flags here and must still be taken as the path. The schedule
    // contains spaces but arrives as one word, so it is stored whole.
    auto out = h.Parse({"backup", "/srv/a.tar.gz", "--no-mongo", "--keep-days", "7",
                        "--schedule=*/5 * * * *", "--no-tokens"});
    ASSERT_EQ(out.kind, Kind::kDispatched) << out.text;
    const auto& b = h.opts.Backup;
    EXPECT_EQ(b.Args.Path, "/srv/a.tar.gz");
    EXPECT_TRUE(b.NoMongo);
    EXPECT_TRUE(b.NoTokens);
    EXPECT_FALSE(b.NoPostgres);
    EXPECT_EQ(b.KeepDays, 7);
    EXPECT_EQ(b.Schedule, "*/5 * * * *");
    EXPECT_FALSE(b.InstallCron);
  }
  {
    // With nothing but the command given, the fields must hold their defaults, the same ones the
    // help text prints for backup.
    Harness h;
    ASSERT_EQ(h.Parse({"backup"}).kind, Kind::kDispatched);
    EXPECT_EQ(h.opts.Backup.Schedule, "0 3 * * *");
    EXPECT_EQ(h.opts.Backup.KeepDays, 0);
    EXPECT_EQ(h.opts.Backup.Args.Path, "");
  }
  {
    // After "--" a leading dash is part of the path.
    Harness h;
    // The equals form is used because the value itself starts with a dash.
    auto out = h.Parse({"backup", "--keep-days=-1", "--install-cron", "--", "-x.tar.gz"});
    ASSERT_EQ(out.kind, Kind::kDispatched) << out.text;
    EXPECT_EQ(h.opts.Backup.Args.Path, "-x.tar.gz");
    EXPECT_EQ(h.opts.Backup.KeepDays, -1);
    EXPECT_TRUE(h.opts.Backup.InstallCron);
  }
  {
    Harness h;
    ASSERT_EQ(h.Parse({"status", "--json"}).kind, Kind::kDispatched);
    EXPECT_TRUE(h.opts.Status.Json);
  }
  {
    Harness h;
    // The path stands between two flags, neither of which may swallow it as an argument.
    auto out = h.Parse({"restore", "--no-reset-authkeys", "/b.tar.gz", "--no-postgres"});
    ASSERT_EQ(out.kind, Kind::kDispatched) << out.text;
    EXPECT_EQ(h.opts.Restore.Args.Path, "/b.tar.gz");
    EXPECT_TRUE(h.opts.Restore.NoResetAuthkeys);
    EXPECT_TRUE(h.opts.Restore.NoPostgres);
    EXPECT_FALSE(h.opts.Restore.NoMongo);
  }
  // A schedule is removed, or installed for the backups' directory, without a path.
  for (auto flag : {"--uninstall-cron", "--install-cron"}) {
    // These flags lift the rule that restore needs a path. The error table below holds the
    // counterpart: --rehearse with --latest still fails for want of one.
    Harness h;
    auto out = h.Parse({"restore", "--rehearse", flag});
    ASSERT_EQ(out.kind, Kind::kDispatched) << flag << ": " << out.text;
    EXPECT_EQ(h.opts.Restore.Args.Path, "");
  }
  {
    Harness h;
    auto out = h.Parse({"setup-search", "--prepare-db"});
    ASSERT_EQ(out.kind, Kind::kDispatched) << out.text;
    // Without a sub-command word, the flag belongs to setup-search, and setup-search itself is
    // dispatched.
    EXPECT_EQ(h.got, &h.opts.SetupSearch);
    EXPECT_TRUE(h.opts.SetupSearch.PrepareDb);
  }
}

// Words are handled from left to right and the first error ends the parse, so "--bogus --version"
// reports the flag. In "-x.tar.gz" the single dash starts short flags, and the first letter, x, is
// the one reported. After "--" the word install no longer names a command, so the text is the one
// for no command at all.
TEST(Parse, ErrorsCarryTheExactText) {
  struct Case {
    std::vector<std::string> args;
    // Compared whole, quotes and backticks included. A near miss such as "instal" gets a
    // suggestion, while "x" and "help" get the full list.
    std::string want;
  } cases[] = {
      {{}, "Please specify one command of: " + kAllCommands},
      {{"instal"}, "Unknown command `instal', did you mean `install'?"},
      {{"restor"}, "Unknown command `restor', did you mean `restore'?"},
      {{"stop-all-service"},
       "Unknown command `stop-all-service', did you mean `stop-all-services'?"},
      {{"x"}, "Unknown command `x'. Please specify one command of: " + kAllCommands},
      {{"help"}, "Unknown command `help'. Please specify one command of: " + kAllCommands},
      {{"--bogus"}, "unknown flag `bogus'"},
      {{"install", "--bogus"}, "unknown flag `bogus'"},
      {{"install", "--no-mongo"}, "unknown flag `no-mongo'"},
      {{"backup", "-x.tar.gz"}, "unknown flag `x'"},
      {{"--bogus", "--version"}, "unknown flag `bogus'"},
      {{"backup", "--keep-days"}, "expected argument for flag `--keep-days'"},
      {{"backup", "--schedule"}, "expected argument for flag `--schedule'"},
      {{"backup", "--keep-days", "abc"},
       "invalid argument for flag `--keep-days' (expected int): \"abc\""},
      {{"backup", "--no-mongo=yes"}, "bool flag `--no-mongo' cannot have an argument"},
      {{"restore"}, "the required argument `path` was not provided"},
      {{"restore", "--no-mongo"}, "the required argument `path` was not provided"},
      {{"restore", "--rehearse", "--latest"}, "the required argument `path` was not provided"},
      {{"--", "install"}, "Please specify one command of: " + kAllCommands},
  };
  for (const auto& c : cases) {
    Harness h;
    auto out = h.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(out.kind, Kind::kError) << label;
    EXPECT_EQ(out.text, c.want) << label;
    EXPECT_EQ(h.dispatched, 0) << label << ": no command runs after a parse error";
  }
}

TEST(Parse, VersionWinsWhereverItStandsUnlessAnErrorCameFirst) {
  // The last row is the exception and must stay last, because the loop recognises it by its
  // position. New rows go above it.
  const std::vector<std::vector<std::string>> cases = {
      {"-v"},
      {"--version"},
      {"--version", "install"},
      {"install", "--version"},
      {"install", "-v"},
      {"restore", "-v"},  // before the missing path is noticed
      {"--version", "--bogus"},
      {"setup-search", "doctor", "--version"},
      {"nonsense-later", "--version"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Harness h;
    auto out = h.Parse(cases[i]);
    // The unknown word ends the parse before --version is reached, so this row expects an error
    // instead of the version.
    if (i + 1 == cases.size()) {
      EXPECT_EQ(out.kind, Kind::kError) << "an unknown command is an error at once";
      continue;
    }
    EXPECT_EQ(out.kind, Kind::kVersion) << ::testing::PrintToString(cases[i]) << ": " << out.text;
    EXPECT_EQ(h.dispatched, 0);
  }
}

TEST(Parse, HelpAtEveryLevel) {
  struct Case {
    std::vector<std::string> args;
    // Pieces that must occur somewhere in the help text; their order is not checked.
    std::vector<std::string> has;
    // Pieces that must not occur, such as a sub-command's description in the top-level help or a
    // command list under a command that has no sub-commands.
    std::vector<std::string> lacks;
  } cases[] = {
      {{"--help"},
       {"Usage:\n  oxa_ctl [OPTIONS] <command>\n", "-v, --version", "Print version and exit",
        "-h, --help", "Show this help message", "Available commands:"},
       {"Diagnose OXA search"}},
      {{"-h"}, {"Available commands:", "add-service"}, {}},
      {{"install", "-h"},
       {"oxa_ctl [OPTIONS] install", "Install OXA from scratch", "Show this help message"},
       {"Available commands:"}},
      {{"backup", "/x", "--help", "--bogus"},
       {"backup [backup-OPTIONS] [path]", "--keep-days=", "(default: 0)", "(default: 0 3 * * *)",
        "--uninstall-cron", "[backup command arguments]", "Output archive path"},
       {}},
      {{"restore", "--help"}, {"restore [restore-OPTIONS] path", "--no-reset-authkeys"}, {}},
      {{"setup-search", "--help"},
       {"setup-search [setup-search-OPTIONS] [<command>]", "--prepare-db", "doctor",
        "Diagnose OXA search"},
       {}},
      {{"setup-search", "doctor", "--help"},
       {"setup-search [setup-search-OPTIONS] doctor", "Diagnose OXA search: configuration"},
       {"Available commands:"}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto out = h.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // ASSERT leaves the whole test at the first row that is not help, since searching an error
    // text would only add noise.
    ASSERT_EQ(out.kind, Kind::kHelp) << label << ": " << out.text;
    for (const auto& s : c.has) EXPECT_NE(out.text.find(s), std::string::npos) << label << s;
    for (const auto& s : c.lacks) EXPECT_EQ(out.text.find(s), std::string::npos) << label << s;
    EXPECT_EQ(h.dispatched, 0);
  }

  // Every command on its own row with its description, sorted by name.
  Harness h;
  auto top = h.Parse({"--help"}).text;
  // Walks the table itself, so a newly added command is checked without editing this test.
  for (const auto& c : h.root.subcommands)
    EXPECT_TRUE(HasRow(top, c.name, c.description)) << c.name;
  // The two leading spaces tie the search to a row's indentation, so the same word inside a
  // description is less likely to be found first.
  EXPECT_LT(top.find("  add-service"), top.find("  backup"));
  EXPECT_LT(top.find("  setup-search"), top.find("  start-all-services"));
  EXPECT_LT(top.find("  stop-all-services"), top.find("  update"));
}

TEST(Parse, CommandErrorsBecomeTheOutcome) {
  Harness h;
  // The dispatcher returns this as the command's own result. Its text must come through unchanged,
  // including the line break between the two failures.
  h.reply = core::Fail("start a: boom\nstart b: bang");
  auto out = h.Parse({"start-all-services"});
  EXPECT_EQ(out.kind, Kind::kError);
  EXPECT_EQ(out.text, "start a: boom\nstart b: bang");

  Harness help;
  // The error kind alone decides here: a command that fails with kHelpRequested yields a help
  // outcome carrying its text, not an error.
  help.reply = core::Fail("help text", core::ErrorKind::kHelpRequested);
  auto h2 = help.Parse({"install"});
  EXPECT_EQ(h2.kind, Kind::kHelp);
  EXPECT_EQ(h2.text, "help text");
}

// Runs the whole command line with standard output and error captured.
struct Captured {
  int status;
  std::string out, err;
};

// Reads with an explicit offset from 0, because the descriptor's own position stands at the end
// after the writing. A 5000-byte file takes reads of 4096 and 904 bytes, and then one of 0 ends
// the loop; a failed read returns -1 and ends it too.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return s;
}

Captured RunCaptured(const std::vector<std::string>& args) {
  // Static, so the catalogue is loaded once and shared by all calls.
  static auto manager = catalog::NewOxaManager(catalog::kCatalogueText);
  // Anything still buffered from before must reach the real standard output now, or it would end
  // up in the captured file.
  std::cout.flush();
  ::fflush(stdout);
  // Writable arrays, not string literals, because mkstemp fills in the X characters in place.
  char out_name[] = "/tmp/oxa-parser-out-XXXXXX";
  char err_name[] = "/tmp/oxa-parser-err-XXXXXX";
  // The names are removed straight after creation. The files live on until their descriptors are
  // closed, so nothing is left behind in /tmp.
  int out_fd = ::mkstemp(out_name), err_fd = ::mkstemp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  // Copies of the real streams, needed to put them back after the run.
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  int status = RunCommandLine(args, "oxa_ctl", **manager, "9.8.7-test");
  // Must come before the descriptors are switched back; otherwise buffered output would go to the
  // real stream and be missing from the capture. Standard error is not buffered this way and needs
  // no flush.
  std::cout.flush();
  ::fflush(stdout);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  // Reads both files before their descriptors are closed, as they can no longer be opened by name.
  Captured c{status, Drain(out_fd), Drain(err_fd)};
  ::close(out_fd);
  ::close(err_fd);
  return c;
}

TEST(RunCommandLine, PrintsToTheRightStreamAndExitsWithTheRightStatus) {
  auto version = RunCaptured({"--version", "install"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "9.8.7-test\n");
  EXPECT_EQ(version.err, "");

  // The word "help" works only at this level: RunCommandLine rewrites it, while Parse alone
  // reports it as an unknown command.
  auto help = RunCaptured({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Available commands:"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // Only the first word is rewritten: the top-level help, not install's.
  auto help_install = RunCaptured({"help", "install"});
  EXPECT_EQ(help_install.status, 0);
  EXPECT_EQ(help_install.out, help.out);

  auto none = RunCaptured({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  // The error text gets one newline added and goes to standard error, leaving standard output
  // empty for callers that read it.
  EXPECT_EQ(none.err, "Please specify one command of: " + kAllCommands + "\n");

  auto restore = RunCaptured({"restore"});
  EXPECT_EQ(restore.status, 1);
  EXPECT_EQ(restore.out, "");
  EXPECT_EQ(restore.err, "the required argument `path` was not provided\n");

  // Stays as it is and so reaches the parser as an unknown command, which gives status 1.
  auto upper = RunCaptured({"HELP"});
  EXPECT_EQ(upper.status, 1) << "the rewrite is case-sensitive";
}

}  // namespace
}  // namespace cli
