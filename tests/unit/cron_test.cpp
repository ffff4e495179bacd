#include "backup/schedule/cron.h"

#include <gtest/gtest.h>

namespace backup {
namespace {

// Every accepted schedule here is also read by Debian's cron (the end-to-end
// suite feeds them to the real daemon).
TEST(CronTest, SchedulesCronReadsAreAccepted) {
  for (const char* schedule : {
           "0 3 * * *",       "  */15 2\t* * 1-5 ", "00 03 * * *",       "0 3 1-5/2 * *",
           "0 3 * * 1,5",     "0 3 * * *,1",        "0 3 * * */2",       "*/60 * * * *",
           "59 23 31 12 7",   "0 3 * * 0-7",        "0 3 * * mon-fri",   "0 3 * * MON",
           "0 3 * * sun-sat", "0 3 * jan *",        "0 3 1 Jan-Jun/2 *", "@reboot",
           "@yearly",         "@annually",          "@monthly",          "@weekly",
           "@daily",          "@midnight",          " @hourly ",
       }) {
    auto r = validateSchedule(schedule);
    EXPECT_TRUE(r) << schedule << ": " << r.error().text();
  }
}

TEST(CronTest, EverythingElseIsRefusedWithTheReason) {
  struct Case {
    std::string schedule, error;
  } cases[] = {
      {"", "--schedule must not be empty"},
      {"   ", "--schedule must not be empty"},
      {"0 3 * *", "--schedule must have 5 fields, got: \"0 3 * *\""},
      {"daily", "--schedule must have 5 fields, got: \"daily\""},
      {"0 3 * * * *", "--schedule must have 5 fields, got: \"0 3 * * * *\""},
      // The words after the keyword would be read as the user and the command.
      {"@hourly nobody /bin/sh -c id",
       "--schedule: @hourly must stand alone, got: \"@hourly nobody /bin/sh -c id\""},
      {"@REBOOT",
       "--schedule: unknown keyword \"@REBOOT\" (cron knows @reboot, @yearly, @annually, "
       "@monthly, @weekly, @daily, @midnight, @hourly), got: \"@REBOOT\""},
      {"@often x y z w",
       "--schedule: unknown keyword \"@often\" (cron knows @reboot, @yearly, "
       "@annually, @monthly, @weekly, @daily, @midnight, @hourly), got: "
       "\"@often x y z w\""},
      {"60 * * * *",
       "--schedule: bad minute field \"60\": 60 is outside 0-59; got: \"60 * * * *\""},
      {"0 24 * * *", "--schedule: bad hour field \"24\": 24 is outside 0-23; got: \"0 24 * * *\""},
      {"0 3 0 * *",
       "--schedule: bad day-of-month field \"0\": 0 is outside 1-31; got: \"0 3 0 * *\""},
      {"0 3 * 13 *", "--schedule: bad month field \"13\": 13 is outside 1-12; got: \"0 3 * 13 *\""},
      {"0 3 * * 8",
       "--schedule: bad day-of-week field \"8\": 8 is outside 0-7; got: \"0 3 * * 8\""},
      {"99999999999 3 * * *",
       "--schedule: bad minute field \"99999999999\": 99999999999 is "
       "outside 0-59; got: \"99999999999 3 * * *\""},
      {"0 3 * * monday",
       "--schedule: bad day-of-week field \"monday\": \"monday\" is neither a "
       "number nor a name such as sun; got: \"0 3 * * monday\""},
      {"0 3 * dex *",
       "--schedule: bad month field \"dex\": \"dex\" is neither a number nor a "
       "name such as jan; got: \"0 3 * dex *\""},
      {"0 mon * * *",
       "--schedule: bad hour field \"mon\": \"mon\" is not a number; got: \"0 mon * * *\""},
      {"5/10 * * * *",
       "--schedule: bad minute field \"5/10\": a step needs '*' or a range before "
       "it, as in */10 or 0-59/10; got: \"5/10 * * * *\""},
      {"*/0 * * * *",
       "--schedule: bad minute field \"*/0\": step 0 is outside 1-60; got: \"*/0 * * * *\""},
      {"*/x * * * *",
       "--schedule: bad minute field \"*/x\": step \"x\" is not a number; got: \"*/x * * * *\""},
      {"1-60/5 * * * *",
       "--schedule: bad minute field \"1-60/5\": 60 is outside 0-59; got: \"1-60/5 * * * *\""},
      // cron takes these, but a backwards range never runs and "*5" is not a schedule.
      {"5-1 3 * * *",
       "--schedule: bad minute field \"5-1\": the range \"5-1\" runs backwards; got: \"5-1 3 * "
       "* *\""},
      {"*5 * * * *",
       "--schedule: bad minute field \"*5\": \"*5\" is not a number; got: \"*5 * * "
       "* *\""},
      {"0,,1 * * * *",
       "--schedule: bad minute field \"0,,1\": an empty list element; got: "
       "\"0,,1 * * * *\""},
      {"0 3 * * 1-",
       "--schedule: bad day-of-week field \"1-\": \"\" is not a number; got: \"0 3 "
       "* * 1-\""},
      {"0 3 * * -1",
       "--schedule: bad day-of-week field \"-1\": \"\" is not a number; got: \"0 3 "
       "* * -1\""},
      // cron would read an environment setting, or cut the line at '%'.
      {"A=1 3 * * *",
       "--schedule: bad minute field \"A=1\": \"A=1\" is not a number; got: \"A=1 "
       "3 * * *\""},
      {"%d 3 * * *",
       "--schedule: bad minute field \"%d\": \"%d\" is not a number; got: \"%d 3 * "
       "* *\""},
      {"0 3 * * *\n* * * * * root rm -rf /",
       "--schedule must not contain control characters, got: \"0 3 * * *\\n* * * * * root rm -rf "
       "/\""},
      {"0 3 * * *\r", "--schedule must not contain control characters, got: \"0 3 * * *\\r\""},
  };
  for (const auto& c : cases) {
    auto r = validateSchedule(c.schedule);
    ASSERT_FALSE(r) << c.schedule;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(CronTest, ShellQuoteArgOnlyWhenNeeded) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/srv/b.tar.gz", "/srv/b.tar.gz"},
      {"relative/b.tar.gz", "relative/b.tar.gz"},
      {"/srv/my backups/b.tar.gz", "'/srv/my backups/b.tar.gz'"},
      {"/srv/it's.tar.gz", "'/srv/it'\\''s.tar.gz'"},
      {"/srv/$HOME", "'/srv/$HOME'"},
      {"/srv/a;b", "'/srv/a;b'"},
      {"/srv/#1", "'/srv/#1'"},
      {"/srv/{x}", "'/srv/{x}'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuoteArg(c.in), c.out) << c.in;
}

// Debian's cron hands the shell the text with "\%" made '%' and "\\" made
// '\'; a bare '%' ends the command. The end-to-end suite runs these paths
// through the real daemon.
TEST(CronTest, CronQuoteSurvivesCronsEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/srv/b.tar.gz", "/srv/b.tar.gz"},
      {"/srv/50%.tar.gz", "/srv/50\\%.tar.gz"},
      {"/srv/%%", "/srv/\\%\\%"},
      {"/srv/my backups/b%1.tar.gz", "'/srv/my backups/b\\%1.tar.gz'"},
      // Written as "\\%", cron would keep one backslash and end the command.
      {"/srv/nightly\\%d.tar.gz", "'/srv/nightly\\\\\\%d.tar.gz'"},
      {"/srv/a\\\\%%b", "'/srv/a\\\\\\\\\\%\\%b'"},
      {"/srv/a\\b", "'/srv/a\\\\b'"},
      {"/srv/x\\", "'/srv/x\\\\'"},
      {"/srv/it's", "'/srv/it'\\\\''s'"},
      {"/srv/$HOME`id`\"%", "'/srv/$HOME`id`\"\\%'"},
  };
  for (const auto& c : cases) EXPECT_EQ(CronQuote(c.in), c.out) << c.in;
}

TEST(CronTest, LineAndFile) {
  CronRequest req{.schedule = "0 3 * * *",
                  .program = "/usr/sbin/oxa_ctl",
                  .path = "/srv/b.tar.gz",
                  .keep_days = 7};
  auto line = CronLineFor(req);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "0 3 * * * root test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup /srv/b.tar.gz "
            "--keep-days=7 >> "
            "/var/log/oxa_ctl-backup.log 2>&1");

  req = {.schedule = " */5\t2 * *  1-5 ",
         .program = "/opt/my tools/50%/oxa_ctl",
         .path = "/srv/my backups/50%.tar.gz",
         .no_postgres = true,
         .no_mongo = true,
         .no_tokens = true,
         .metrics_file = "/srv/my metrics/50%.prom"};
  line = CronLineFor(req);
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      "*/5 2 * * 1-5 root test -x '/opt/my tools/50\\%/oxa_ctl' && '/opt/my tools/50\\%/oxa_ctl' "
      "backup '/srv/my backups/50\\%.tar.gz' --no-postgres --no-mongo --no-tokens "
      "'--metrics-file=/srv/my metrics/50\\%.prom' >> /var/log/oxa_ctl-backup.log 2>&1");

  // A path that looks like an option comes after "--".
  req = {.schedule = "@daily",
         .program = "/usr/sbin/oxa_ctl",
         .path = "-b.tar.gz",
         .keep_days = 3,
         .metrics_file = "/m.prom"};
  line = CronLineFor(req);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "@daily root test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup --keep-days=3 "
            "--metrics-file=/m.prom -- -b.tar.gz >> /var/log/oxa_ctl-backup.log 2>&1");

  req.path = "/srv/a\nb.tar.gz";
  EXPECT_FALSE(CronLineFor(req));
  req.path = "/srv/b.tar.gz";
  req.metrics_file = "/m.prom\n* * * * * root id";
  line = CronLineFor(req);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(),
            "metrics file path must not contain control characters, got: \"/m.prom\\n* * * * * "
            "root id\"");
  req.metrics_file = "";
  req.schedule = "@hourly nobody /bin/sh -c id";
  EXPECT_FALSE(CronLineFor(req));

  EXPECT_EQ(CronFileText("L"),
            "# Managed by oxa_ctl \xE2\x80\x94 do not edit by hand.\n"
            "# Use 'oxa_ctl backup --install-cron' to regenerate or --uninstall-cron to remove.\n"
            "SHELL=/bin/bash\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "L\n");
}

// The store and the encryption travel in the line as options; keys are
// public, so nothing secret is written.
TEST(CronTest, StoreAndEncryptionOptionsAreQuotedIntoTheLine) {
  CronRequest req{.schedule = "0 3 * * *",
                  .program = "/usr/sbin/oxa_ctl",
                  .path = "s3://bak/host a/",
                  .keep_days = 14,
                  .encrypt_to = {"age1abc", "age1def"},
                  .encrypt_to_files = {"/etc/oxa/50% keys.txt"}};
  auto line = CronLineFor(req);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line,
            "0 3 * * * root test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup "
            "'s3://bak/host a/' --keep-days=14 --encrypt-to=age1abc --encrypt-to=age1def "
            "'--encrypt-to-file=/etc/oxa/50\\% keys.txt' >> /var/log/oxa_ctl-backup.log 2>&1");

  req = {.schedule = "@daily",
         .program = "/usr/sbin/oxa_ctl",
         .path = "/srv/b.tar.gz",
         .copy_to = "s3://bak/$host/"};
  line = CronLineFor(req);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line,
            "@daily root test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup /srv/b.tar.gz "
            "'--copy-to=s3://bak/$host/' >> /var/log/oxa_ctl-backup.log 2>&1");

  req.copy_to = "s3://bak/\n* * * * * root id";
  req.copy_to[10] = '\n';
  line = CronLineFor(req);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().text().starts_with("--copy-to must not contain control characters"));
  req.copy_to.clear();
  req.encrypt_to_files = {"/k\n"};
  EXPECT_FALSE(CronLineFor(req));
}

// Debian's cron ignores the whole file when a command is longer than it reads.
TEST(CronTest, CommandCronWouldCutIsRefused) {
  const std::string fixed =
      "test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup  >> /var/log/oxa_ctl-backup.log 2>&1";
  CronRequest req{.schedule = "0 3 * * *", .program = "/usr/sbin/oxa_ctl"};
  req.path = "/" + std::string(kMaxCronCommand - fixed.size() - 1, 'a');
  auto line = CronLineFor(req);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->size(), std::string("0 3 * * * root ").size() + kMaxCronCommand);

  req.path += "a";
  line = CronLineFor(req);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(),
            "the scheduled command would be 999 bytes long, more than the 998 cron reads (it "
            "would ignore the whole file); choose a shorter backup path");
}

}  // namespace
}  // namespace backup
