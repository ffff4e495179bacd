#include "backup/cron.h"

#include <gtest/gtest.h>

namespace backup {
namespace {

TEST(CronTest, ScheduleChecks) {
  struct Case {
    std::string schedule;
    std::string error;  // empty: accepted
  } cases[] = {
      {"0 3 * * *", ""},
      {"  */15 2\t* * 1-5 ", ""},
      {"", "--schedule must not be empty"},
      {"   ", "--schedule must not be empty"},
      {"0 3 * *", "--schedule must have 5 fields, got: \"0 3 * *\""},
      {"@daily", "--schedule must have 5 fields, got: \"@daily\""},
      {"0 3 * * * *", "--schedule must have 5 fields, got: \"0 3 * * * *\""},
      {"0 3 * * *\n* * * * * root rm -rf /",
       "--schedule must not contain control characters, got: \"0 3 * * *\\n* * * * * root rm -rf "
       "/\""},
      {"0 3 * * *\r", "--schedule must not contain control characters, got: \"0 3 * * *\\r\""},
  };
  for (const auto& c : cases) {
    auto r = validateSchedule(c.schedule);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.schedule << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.schedule;
      EXPECT_EQ(r.error().text(), c.error);
    }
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

TEST(CronTest, LineAndFile) {
  CronRequest req{.schedule = "0 3 * * *",
                  .program = "/usr/sbin/oxa_ctl",
                  .path = "/srv/b.tar.gz",
                  .keep_days = 7};
  auto line = CronLineFor(req);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "0 3 * * * root /usr/sbin/oxa_ctl backup /srv/b.tar.gz --keep-days=7 >> "
            "/var/log/oxa_ctl-backup.log 2>&1");

  req = {.schedule = "0 3 * * *",
         .program = "/opt/my tools/oxa_ctl",
         .path = "/srv/my backups/50%.tar.gz",
         .no_postgres = true,
         .no_mongo = true,
         .no_tokens = true};
  line = CronLineFor(req);
  ASSERT_TRUE(line);
  // cron would turn a bare % into a line break.
  EXPECT_EQ(*line,
            "0 3 * * * root '/opt/my tools/oxa_ctl' backup '/srv/my backups/50\\%.tar.gz' "
            "--no-postgres --no-mongo --no-tokens >> /var/log/oxa_ctl-backup.log 2>&1");

  req.path = "/srv/a\nb.tar.gz";
  EXPECT_FALSE(CronLineFor(req));

  EXPECT_EQ(CronFileText("L"),
            "# Managed by oxa_ctl \xE2\x80\x94 do not edit by hand.\n"
            "# Use 'oxa_ctl backup --install-cron' to regenerate or --uninstall-cron to remove.\n"
            "SHELL=/bin/bash\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "L\n");
}

}  // namespace
}  // namespace backup
