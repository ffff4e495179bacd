// Progress on the spinner's line, and the spinner off a terminal (a cron log):
// whole lines, no frames.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <string>
#include <thread>

#include "console/log.h"
#include "console/progress.h"
#include "core/text.h"
#include "test_support.h"

namespace console {
namespace {

using namespace std::chrono_literals;
using test_support::Count;
using test_support::StderrCapture;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMB = 1024 * 1024;

// Pins when each part of the text appears: the rate after the first second, the share when a total
// is known, the time left while bytes remain and the estimate is under a day. Time left is rounded
// up: 55 MB at 4.5 MB/s is 12.2s, shown as 13s. One missing byte therefore still gives 99% and 1s,
// not 100%.
TEST(TransferText, ShareRateAndTimeLeft) {
  struct Case {
    const char* name;
    // A total of 0 means the size is unknown, so no share or time left is shown. The day limit is
    // met by 1024 bytes in 10s: 10 GB at about 102 bytes a second would take over 1200 days.
    uint64_t done, total;
    std::chrono::milliseconds elapsed;
    const char* want;
  } cases[] = {
      {"nothing yet", 0, 0, 0ms, "0.0 KB written"},
      {"no rate in the first second", 3 * kMB / 2, 0, 500ms, "1.5 MB written"},
      {"no total: bytes and rate", 3 * kMB, 0, 2s, "3.0 MB written, 1.5 MB/s"},
      {"total: share, rate, time left", 45 * kMB, 100 * kMB, 10s,
       "45% of 100.0 MB written, 4.5 MB/s, 13s left"},
      {"minutes left", 10 * kMB, 100 * kMB, 10s, "10% of 100.0 MB written, 1.0 MB/s, 1m30s left"},
      {"done", 100 * kMB, 100 * kMB, 10s, "100% of 100.0 MB written, 10.0 MB/s"},
      {"never 100% before the end", 100 * kMB - 1, 100 * kMB, 10s,
       "99% of 100.0 MB written, 10.0 MB/s, 1s left"},
      {"more than the header said", 120 * kMB, 100 * kMB, 10s,
       "100% of 100.0 MB written, 12.0 MB/s"},
      {"more than a day left: not shown", 1024, 10240 * kMB, 10s,
       "0% of 10.0 GB written, 0.1 KB/s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransferText(c.done, c.total, "written", c.elapsed), c.want) << c.name;
}

TEST(ByteMeter, CountsFromEveryThreadAndRestartsPerPiece) {
  auto t0 = Clock::now();
  ByteMeter meter("read", 0, t0);
  auto count = meter.Counter();
  // Two threads use the counter at once, so a lost update would show in the sum: 2000 x 1024 bytes
  // is 2048000, which is 2.0 MB, or 500.0 KB/s over 4s.
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) count(1024);
  });
  for (int i = 0; i < 1000; ++i) count(1024);
  // The join comes before Describe so that the other thread's counts are all in.
  other.join();
  EXPECT_EQ(meter.Describe(t0 + 4s), "2.0 MB read, 500.0 KB/s");

  // The next entry: its own name, size, count and clock.
  meter.Restart("postgres/balo-oxa.sql.gz", 4 * kMB, t0 + 10s);
  // The counter obtained before Restart keeps working and now feeds the new piece. 1 MB in the 2s
  // since its own start is 512 KB/s, and the remaining 3 MB need 6s.
  count(kMB);
  EXPECT_EQ(meter.Describe(t0 + 12s),
            "postgres/balo-oxa.sql.gz: 25% of 4.0 MB read, 512.0 KB/s, 6s left");
}

TEST(LogSchedule, OneLinePerPeriodAfterTheFirstWholePeriod) {
  auto t0 = Clock::now();
  LogSchedule s(t0, 30s);
  EXPECT_FALSE(s.Due(t0));
  EXPECT_FALSE(s.Due(t0 + 29s));
  EXPECT_TRUE(s.Due(t0 + 30s));
  // The line written at 30s moves the next one to 60s, so a call one second later is not due.
  EXPECT_FALSE(s.Due(t0 + 31s));
  EXPECT_EQ(s.next(), t0 + 60s);
  // A machine that slept through two periods writes one line, not three.
  EXPECT_TRUE(s.Due(t0 + 125s));
  EXPECT_FALSE(s.Due(t0 + 149s));
  // The next line stays on the grid counted from t0: after the late call at 125s it is due at
  // 150s, not at 155s.
  EXPECT_EQ(s.next(), t0 + 150s);
}

TEST(SpinnerLines, ExactBytes) {
  const std::string ts = "\033[90m03:00:01\033[0m ";
  EXPECT_EQ(SpinnerLogLine("03:00:01", "pg_dump balo-oxa", ""),
            ts + "\033[36m⠋\033[0m pg_dump balo-oxa\n");
  EXPECT_EQ(SpinnerLogLine("03:00:01", "pg_dump balo-oxa", "1.0 GB written, 40.0 MB/s"),
            ts + "\033[36m⠋\033[0m pg_dump balo-oxa: 1.0 GB written, 40.0 MB/s\n");
  // Frame index 2 selects the third glyph. A frame starts with a carriage return and has no
  // newline, so the next one overwrites it.
  EXPECT_EQ(SpinnerFrame("03:00:01", 2, "busy", ""), "\r" + ts + "\033[36m⠹\033[0m busy");
  // A frame with progress clears what a longer frame before it left.
  EXPECT_EQ(SpinnerFrame("03:00:01", 0, "busy", "5% of 1.0 GB read"),
            "\r" + ts + "\033[36m⠋\033[0m busy: 5% of 1.0 GB read\033[K");
  EXPECT_EQ(SpinnerEndLine("03:00:01", true, "busy", true),
            "\r" + ts + "\033[32m[OK]\033[0m      busy\n");
  EXPECT_EQ(SpinnerEndLine("03:00:01", false, "busy", false),
            ts + "\033[31m[FAIL]\033[0m    busy\n");
  // Progress names archive entries: text from outside.
  EXPECT_EQ(SpinnerLogLine("03:00:01", "m", "a\x1b]0;x\x07: 1%"),
            ts + "\033[36m⠋\033[0m m: a\\x1b]0;x\\x07: 1%\n");
  // A raw carriage return or clear-screen sequence in the progress would wreck the line, so it
  // appears as visible text; the escapes left are the spinner's own.
  EXPECT_EQ(SpinnerFrame("03:00:01", 0, "m", "a\r\x1b[2J"),
            "\r" + ts + "\033[36m⠋\033[0m m: a\\r\\x1b[2J\033[K");
}

// In this raw string the \x1b and \d are read by RE2, not by the C++ compiler. The pattern covers
// the grey timestamp and the space after it.
const char* kLineRe = R"(\x1b\[90m\d\d:\d\d:\d\d\x1b\[0m )";

// Waits (bounded) until `text()` holds `n` copies of `part`.
template <typename F>
void WaitFor(F text, std::string_view part, size_t n) {
  // After 10s the wait gives up silently; the caller's own checks then fail, so a broken spinner
  // cannot hang the test.
  auto deadline = Clock::now() + 10s;
  while (Count(text(), part) < n && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

TEST(SpinnerOffATerminal, StartLineProgressLinesEndLineAndNoFrames) {
  StderrCapture cap;
  // The progress function runs on the spinner's thread while this one waits, hence the atomic. It
  // is declared before the spinner, so it outlives the callback that refers to it.
  std::atomic<int> calls{0};
  {
    Spinner s("pg_dump balo-oxa", {.output = Spinner::Output::kLog, .log_period = 40ms});
    s.SetProgress([&](Clock::time_point) { return fmt::format("{} MB written", ++calls); });
    // Two progress lines plus the start and end lines give the minimum of four checked below.
    WaitFor([&] { return cap.Text(); }, "MB written", 2);
    s.StopOK();
  }
  auto text = cap.Text();
  EXPECT_EQ(text.find('\r'), std::string::npos) << core::Quote(text);
  auto lines = core::Lines(text);
  ASSERT_GE(lines.size(), 4u) << core::Quote(text);
  EXPECT_TRUE(RE2::FullMatch(lines.front(),
                             kLineRe + std::string("\\x1b\\[36m⠋\\x1b\\[0m pg_dump balo-oxa")))
      << core::Quote(lines.front());
  EXPECT_TRUE(RE2::FullMatch(
      lines.back(), kLineRe + std::string("\\x1b\\[32m\\[OK\\]\\x1b\\[0m      pg_dump balo-oxa")))
      << core::Quote(lines.back());
  for (size_t i = 1; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(RE2::FullMatch(lines[i], kLineRe + std::string("\\x1b\\[36m⠋\\x1b\\[0m pg_dump "
                                                               "balo-oxa: \\d+ MB written")))
        << core::Quote(lines[i]);
  // Asked only when a line is due, not at frame rate.
  EXPECT_EQ(static_cast<size_t>(calls.load()), lines.size() - 2);
}

TEST(SpinnerOffATerminal, StepsWithoutProgressOrShorterThanThePeriodWriteTwoLines) {
  // The first case runs through about seven periods with nothing to report; the second has
  // progress but ends long before its 10s period. Both must leave just the start and end lines.
  struct Case {
    const char* name;
    std::chrono::milliseconds period, run;
    bool progress;
  } cases[] = {
      {"no progress to show, several periods", 20ms, 150ms, false},
      {"progress, ends before the first period", 10s, 50ms, true},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps the earlier case's lines out of the count.
    StderrCapture cap;
    {
      Spinner s("Waiting for x port 1", {.output = Spinner::Output::kLog, .log_period = c.period});
      if (c.progress) s.SetProgress([](Clock::time_point) { return "50%"; });
      std::this_thread::sleep_for(c.run);
      s.StopFail();
    }
    auto text = cap.Text();
    auto lines = core::Lines(text);
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << core::Quote(text);
    EXPECT_TRUE(core::EndsWith(lines[0], "⠋\033[0m Waiting for x port 1")) << c.name;
    EXPECT_TRUE(core::EndsWith(lines[1], "[FAIL]\033[0m    Waiting for x port 1")) << c.name;
    EXPECT_EQ(text.find('\r'), std::string::npos) << c.name;
  }
}

TEST(SpinnerOffATerminal, StopsAtOnceInTheMiddleOfALongPeriod) {
  StderrCapture cap;
  Spinner s("busy", {.output = Spinner::Output::kLog, .log_period = 30s});
  // The short sleep gives the spinner time to settle into its 30s wait, so StopOK has to wake it
  // rather than wait for the period to end.
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  s.StopOK();
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(SpinnerOnATerminal, FramesCarryTheProgressAndTheEndLineClearsIt) {
  StderrCapture cap;
  {
    // The output mode is forced, because stderr is captured here and is not a terminal.
    Spinner s("Restoring postgres balo-oxa", {.output = Spinner::Output::kTerminal});
    auto count = s.ShowBytes("read", 8 * kMB);
    count(2 * kMB);
    // 2 of 8 MB is 25%. The wait returns at the first such frame, normally within the first second
    // and so before a rate follows the share.
    WaitFor([&] { return cap.Text(); }, "25% of 8.0 MB read", 1);
    s.StopOK();
    count(kMB);  // a late count after the stop is harmless
  }
  auto text = cap.Text();
  // Frames redraw one line through carriage returns, so the end line's newline is the only one.
  EXPECT_EQ(Count(text, "\n"), 1u) << core::Quote(text);
  EXPECT_NE(text.find(" Restoring postgres balo-oxa: 25% of 8.0 MB read\033[K"), std::string::npos)
      << core::Quote(text);
  // The end text is shorter than the last frame, so the closing \033[K must wipe the leftover
  // progress.
  EXPECT_TRUE(core::EndsWith(text, "[OK]\033[0m      Restoring postgres balo-oxa\033[K\n"))
      << core::Quote(text);
}

}  // namespace
}  // namespace console
