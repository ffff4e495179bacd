// The rehearsal's metrics file: its text, what a failed rehearsal keeps of
// the last passing one, and the archive's creation time read from a manifest.
#include "backup/metrics/rehearsal_metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

namespace backup::metrics {
namespace {

// A file that can't be opened reads as "", since inserting from its buffer adds no characters.
// Value then finds no sample in it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of the unlabelled sample `name`, "" when there is none.
std::string Value(const std::string& text, std::string_view name) {
  // The space after the name keeps out a longer metric name that begins the same way, and the "#
  // HELP" and "# TYPE" lines, which don't start with the name. The first matching line wins.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(std::string(name) + " ")) return line.substr(name.size() + 1);
  return "";
}

// Renders one record with every field set, then checks the text itself and what the reader makes
// of it, so writer and reader can't drift apart on names or number formats.
TEST(RenderRehearsalMetrics, EveryGaugeWithHelpAndTypeAndTheReaderAgrees) {
  RehearsalRecord r{.attempt = 1798765000,
                    .last_success = 1798765000,
                    .ok = true,
                    .duration_seconds = 61.25,
                    .archive_created = 1798700000,
                    .rows_compared = 123456};
  auto text = RenderRehearsalMetrics(r);
  for (auto name : {kRehearsalLastAttempt, kRehearsalLastSuccess, kRehearsalLastResult,
                    kRehearsalDuration, kRehearsalArchiveCreated, kRehearsalRowsCompared}) {
    // The TYPE line is matched to its line break, while HELP is matched only up to its text, whose
    // wording may change freely.
    EXPECT_NE(text.find(fmt::format("# TYPE {} gauge\n", name)), std::string::npos) << name;
    EXPECT_NE(text.find(fmt::format("# HELP {} ", name)), std::string::npos) << name;
  }
  EXPECT_EQ(Value(text, kRehearsalLastResult), "1");
  // Durations carry three decimals, so 61.25 comes out as 61.250.
  EXPECT_EQ(Value(text, kRehearsalDuration), "61.250");
  EXPECT_EQ(Value(text, kRehearsalArchiveCreated), "1798700000");
  EXPECT_EQ(Value(text, kRehearsalRowsCompared), "123456");
  auto back = parseBackupMetrics(text, kRehearsalGauges);
  EXPECT_EQ(back.last_attempt, 1798765000);
  EXPECT_EQ(back.last_success, 1798765000);
  EXPECT_EQ(back.last_ok, true);
  EXPECT_EQ(back.archive_created, 1798700000);
  // The backup's reader does not take a rehearsal for a backup.
  EXPECT_FALSE(parseBackupMetrics(text).last_attempt);

  // Unknown times are left out, never written as 0 (1970).
  auto bare = RenderRehearsalMetrics({.attempt = 5});
  // Searching for the bare name also proves that no HELP or TYPE line is left behind for a gauge
  // without a value.
  EXPECT_EQ(bare.find(kRehearsalLastSuccess), std::string::npos);
  EXPECT_EQ(bare.find(kRehearsalArchiveCreated), std::string::npos);
  EXPECT_EQ(Value(bare, kRehearsalLastResult), "0");
}

// Three runs share one path, so each later one meets the file the earlier one left.
TEST(RehearsalRun, FailureKeepsTheLastProvenArchiveAndOnlyTheFirstOutcomeCounts) {
  test_support::FakeTools dir;
  const std::string path = dir.File("oxa_ctl_rehearse.prom");

  // With no earlier file there is no success to carry over, so both times must be absent.
  RehearsalRun(path).Failed();
  auto text = Slurp(path);
  EXPECT_EQ(Value(text, kRehearsalLastResult), "0");
  EXPECT_EQ(Value(text, kRehearsalLastSuccess), "");
  EXPECT_EQ(Value(text, kRehearsalArchiveCreated), "");

  RehearsalRun ok(path);
  ok.SetArchiveCreated(1000);
  ok.Succeeded(42);
  ok.Failed();  // the interrupt's clean-up may come late
  text = Slurp(path);
  EXPECT_EQ(Value(text, kRehearsalLastResult), "1");
  // Kept as text, to be compared with the file after the next failure.
  const std::string success = Value(text, kRehearsalLastSuccess);
  EXPECT_EQ(success, Value(text, kRehearsalLastAttempt));
  EXPECT_EQ(Value(text, kRehearsalRowsCompared), "42");

  // A newer archive that failed to prove itself is not the proven one.
  RehearsalRun bad(path);
  bad.SetArchiveCreated(2000);
  // The row count describes the latest run and goes from 42 to 7, while the archive time stays at
  // the proven 1000 and drops 2000.
  bad.Failed(7);
  text = Slurp(path);
  EXPECT_EQ(Value(text, kRehearsalLastResult), "0");
  EXPECT_EQ(Value(text, kRehearsalLastSuccess), success);
  EXPECT_EQ(Value(text, kRehearsalArchiveCreated), "1000");
  EXPECT_EQ(Value(text, kRehearsalRowsCompared), "7");
}

// The offset is subtracted to reach UTC: 01:00 at +01:00 is midnight, and 19:30 at -04:30 is
// 24:00, midnight of the next day. A zone is required, and its offset needs the colon.
TEST(ParseCreatedAt, ZoneOffsetsAndWhatIsNotATime) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2027-01-01T00:00:00Z", 1798761600},
      {"2027-01-01T01:00:00+01:00", 1798761600},
      {"2026-12-31T19:30:00-04:30", 1798761600},
      {"2027-01-01T00:00:00", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-01-01T00:00:00+0100", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCreatedAt(c.text), c.want) << c.text;
}

TEST(RehearsalMetricsBeside, TheBackupFilesDirectory) {
  EXPECT_EQ(RehearsalMetricsBeside("/srv/metrics/oxa_ctl_backup.prom"),
            "/srv/metrics/oxa_ctl_rehearse.prom");
  // A bare file name has no directory, and none is put in front of the result.
  EXPECT_EQ(RehearsalMetricsBeside("oxa_ctl_backup.prom"), "oxa_ctl_rehearse.prom");
  EXPECT_EQ(RehearsalMetricsPathFor("/x/mine.prom"), "/x/mine.prom");
}

}  // namespace
}  // namespace backup::metrics
