// The backup metrics file as a run writes it: the text format, what a failed
// run keeps, and that the reader `status` uses reads back what was written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/metrics/backup_metrics_names.h"
#include "backup/metrics/backup_metrics_reader.h"
#include "backup/metrics/backup_metrics_writer.h"
#include "core/text.h"
#include "test_support.h"

namespace backup::metrics {
namespace {

// A file that can't be opened yields an empty string, not an error. Sample then finds nothing in
// it, so a check for a missing gauge would pass on a missing file too; the tests below pair such
// checks with one on a value that must be there.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RenderBackupMetrics, EveryGaugeWithHelpAndTypeAndTheReaderAgrees) {
  RunRecord r{.attempt = 1765854000,
              .last_success = 1765854000,
              .ok = true,
              .duration_seconds = 12.3456,
              .size_bytes = 107374182,
              .postgres = true,
              .mongo = false,
              .tokens = true};
  // The whole text is compared, so the order of the gauges and the wording of their help lines are
  // fixed here as well. The duration is rounded to three decimals (12.3456 becomes 12.346), and
  // the flags become 1 or 0. With no destinations in the record, that gauge is left out entirely.
  EXPECT_EQ(RenderBackupMetrics(r),
            "# HELP oxa_ctl_backup_last_attempt_timestamp_seconds Start of the last oxa_ctl "
            "backup run, in Unix seconds.\n"
            "# TYPE oxa_ctl_backup_last_attempt_timestamp_seconds gauge\n"
            "oxa_ctl_backup_last_attempt_timestamp_seconds 1765854000\n"
            "# HELP oxa_ctl_backup_last_success_timestamp_seconds Start of the last oxa_ctl "
            "backup run that succeeded, in Unix seconds.\n"
            "# TYPE oxa_ctl_backup_last_success_timestamp_seconds gauge\n"
            "oxa_ctl_backup_last_success_timestamp_seconds 1765854000\n"
            "# HELP oxa_ctl_backup_last_result 1 if the last oxa_ctl backup run succeeded, 0 if "
            "it failed.\n"
            "# TYPE oxa_ctl_backup_last_result gauge\n"
            "oxa_ctl_backup_last_result 1\n"
            "# HELP oxa_ctl_backup_last_duration_seconds Duration of the last oxa_ctl backup "
            "run, in seconds.\n"
            "# TYPE oxa_ctl_backup_last_duration_seconds gauge\n"
            "oxa_ctl_backup_last_duration_seconds 12.346\n"
            "# HELP oxa_ctl_backup_last_size_bytes Size of the archive the last oxa_ctl backup "
            "run wrote, in bytes (0 when it wrote none).\n"
            "# TYPE oxa_ctl_backup_last_size_bytes gauge\n"
            "oxa_ctl_backup_last_size_bytes 107374182\n"
            "# HELP oxa_ctl_backup_last_part_included 1 if the archive of the last oxa_ctl "
            "backup run holds the part, 0 if not.\n"
            "# TYPE oxa_ctl_backup_last_part_included gauge\n"
            "oxa_ctl_backup_last_part_included{part=\"postgres\"} 1\n"
            "oxa_ctl_backup_last_part_included{part=\"mongo\"} 0\n"
            "oxa_ctl_backup_last_part_included{part=\"tokens\"} 1\n");
  auto back = parseBackupMetrics(RenderBackupMetrics(r));
  EXPECT_EQ(back.last_attempt, 1765854000);
  EXPECT_EQ(back.last_success, 1765854000);
  EXPECT_EQ(back.last_ok, true);

  // Never succeeded: no sample at all rather than a 0 that reads as 1970.
  r = {.attempt = 1765854000, .ok = false};
  auto text = RenderBackupMetrics(r);
  // The search is for the bare name, so the HELP and TYPE lines must be gone along with the
  // sample.
  EXPECT_EQ(text.find(kLastSuccessTimestamp), std::string::npos) << text;
  back = parseBackupMetrics(text);
  EXPECT_EQ(back.last_attempt, 1765854000);
  EXPECT_EQ(back.last_success, std::nullopt);
  EXPECT_EQ(back.last_ok, false);
}

// Where the archive went reaches `status` through the labels, whatever the
// place's name holds.
TEST(RenderBackupMetrics, DestinationsRoundTripThroughTheirLabels) {
  // This place holds a quote, a backslash and a line break, the three characters that need
  // escaping inside a label value. An unescaped line break would split the sample over two lines.
  RunRecord r{.attempt = 1765854000,
              .ok = false,
              .destinations = {{"local", "/srv/my \"b\\ak\"\nx"}, {"s3", "bucket-a"}}};
  auto text = RenderBackupMetrics(r);
  EXPECT_NE(text.find("oxa_ctl_backup_last_destination_ok{kind=\"local\",place=\"/srv/my "
                      "\\\"b\\\\ak\\\"\\nx\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("oxa_ctl_backup_last_destination_ok{kind=\"s3\",place=\"bucket-a\"} 0\n"),
            std::string::npos)
      << text;
  auto back = parseBackupMetrics(text);
  // Stops the test here if the count is wrong, since the checks below index into the list. The
  // order of the record is expected back too.
  ASSERT_EQ(back.destinations.size(), 2u);
  EXPECT_EQ(back.destinations[0].kind, "local");
  EXPECT_EQ(back.destinations[0].place, "/srv/my \"b\\ak\"\nx");
  EXPECT_FALSE(back.destinations[0].ok);
  EXPECT_EQ(back.destinations[1].place, "bucket-a");
  // Files of older versions have none, and say nothing about it.
  r.destinations.clear();
  EXPECT_EQ(RenderBackupMetrics(r).find("destination"), std::string::npos);
}

// The samples of one gauge (by line prefix) in a file.
std::string Sample(const std::string& text, std::string_view name) {
  // The space after the name keeps out labelled samples, where a brace follows, and the HELP and
  // TYPE lines, which begin with a hash. For "oxa_ctl_backup_last_result 1" the result is "1".
  for (const auto& line : core::Lines(text))
    if (line.starts_with(std::string(name) + " ")) return line.substr(name.size() + 1);
  // Empty means the gauge has no sample, which differs from a sample of "0".
  return "";
}

TEST(RunMetrics, FailedRunKeepsTheLastSuccessAndTheFileStaysReadable) {
  test_support::FakeTools dir;  // a scratch directory
  // The runs below share this path and build on each other: each finds the file the previous one
  // left, so their order matters.
  const std::string path = dir.File("oxa_ctl_backup.prom");

  // First run fails: no success is known.
  RunMetrics(path).Failed();
  auto text = Slurp(path);
  EXPECT_EQ(Sample(text, kLastResult), "0");
  EXPECT_EQ(Sample(text, kLastSuccessTimestamp), "");
  EXPECT_EQ(Sample(text, kLastSizeBytes), "0");

  // A named object, because two outcomes are reported to the same run; elsewhere each run is a
  // temporary with one outcome.
  RunMetrics ok(path);
  ok.Succeeded({.size_bytes = 4096, .postgres = true, .mongo = true, .tokens = false});
  ok.Failed();  // only the first outcome counts (the interrupt clean-up may come late)
  text = Slurp(path);
  EXPECT_EQ(Sample(text, kLastResult), "1");
  // The clock value isn't known in advance, so it is compared with the attempt: both hold the
  // start of the run. It is kept to check that the next failed run carries it over.
  const std::string success = Sample(text, kLastSuccessTimestamp);
  EXPECT_EQ(success, Sample(text, kLastAttemptTimestamp));
  EXPECT_EQ(Sample(text, kLastSizeBytes), "4096");
  EXPECT_NE(text.find("{part=\"mongo\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("{part=\"tokens\"} 0\n"), std::string::npos);

  // The operator's own mode stays; the collector reads as another user.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  RunMetrics(path).Failed();
  text = Slurp(path);
  EXPECT_EQ(Sample(text, kLastResult), "0");
  EXPECT_EQ(Sample(text, kLastSuccessTimestamp), success);
  // Size and parts describe the latest run, so they drop from 4096 and 1 to 0 while the success
  // time stays.
  EXPECT_EQ(Sample(text, kLastSizeBytes), "0");
  EXPECT_NE(text.find("{part=\"postgres\"} 0\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new file is 0644 whatever the umask; no temporary file is left.
  const std::string fresh = dir.File("fresh.prom");
  // Under this umask a plain create with 0644 would end up as 0600. The umask belongs to the whole
  // process, so it is restored right after the run.
  auto old_umask = ::umask(077);
  RunMetrics(fresh).Failed();
  ::umask(old_umask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // An empty name gives the scratch directory itself, so this covers what all the runs above left
  // behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.File("")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

  // A previous file that is not ours: nothing of it is kept.
  dir.Set("garbage.prom", "\x1b[2J not metrics\n");
  RunMetrics(dir.File("garbage.prom")).Failed();
  text = Slurp(dir.File("garbage.prom"));
  EXPECT_EQ(Sample(text, kLastSuccessTimestamp), "");
  EXPECT_EQ(text.find("not metrics"), std::string::npos);
}

TEST(RunMetrics, NowhereToWriteCostsAWarningNotTheRun) {
  test_support::FakeTools dir;
  {
    // The inner scope ends this capture before the next one starts, so the warning can't show up
    // in the second check.
    test_support::StderrCapture cap;
    RunMetrics(dir.File("missing/dir/m.prom")).Succeeded({});
    EXPECT_NE(cap.Text().find("Failed to write the backup metrics file " +
                              dir.File("missing/dir/m.prom")),
              std::string::npos)
        << cap.Text();
  }
  test_support::StderrCapture cap;
  // Without a path no metrics are wanted, so not even a warning is printed.
  RunMetrics(std::nullopt).Failed();
  EXPECT_EQ(cap.Text(), "");
}

TEST(MetricsPathFor, AnOptionWinsAndItsProblemsAreNamed) {
  test_support::FakeTools dir;
  EXPECT_EQ(MetricsPathFor("/srv/m.prom"), "/srv/m.prom");
  // An empty string means no problem. The file itself need not exist yet, but its directory must,
  // as the last check shows.
  EXPECT_EQ(MetricsPathProblem(dir.File("m.prom")), "");
  EXPECT_EQ(MetricsPathProblem(dir.File("")), "it is a directory");
  EXPECT_EQ(MetricsPathProblem(dir.File("nodir/m.prom")),
            "directory " + dir.File("nodir") + " does not exist");
}

}  // namespace
}  // namespace backup::metrics
