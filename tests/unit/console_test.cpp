/*
 * Checks what reaches the operator's terminal: the layout and colours of log lines, the escaping
 * of text from outside, and the life of a spinner from its first frame to its final line. Pure
 * formatting is compared as returned strings, while the log functions and spinners run under a
 * StderrCapture whose text is then examined. The capture must exist before anything is written,
 * and a spinner must be stopped or destroyed before its final line is checked. Frames and final
 * lines both start with a carriage return, which the spinner checks use to tell them apart.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "console/log.h"
#include "core/text.h"
#include "test_support.h"

namespace console {
namespace {

using test_support::Count;
using test_support::StderrCapture;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Removes only sequences that end in "m", the ones that set colours. Other escape sequences stay
// in the text, so a test using this still sees them.
std::string StripColours(const std::string& s) {
  std::string out = s;
  RE2::GlobalReplace(&out, R"(\x1b\[[0-9;]*m)", "");
  return out;
}

TEST(FormatLine, ExactBytesForEveryLevel) {
  const std::string ts = "\033[90m09:05:07\033[0m ";
  // Padding comes after the colour reset and counts visible characters only: [OK] is 4 wide and
  // gets 6 spaces, [UPGRADE] is 9 wide and gets 1, so both fill 10 columns. A step has no label;
  // its message is bold itself.
  struct Case {
    Level level;
    std::string want;
  } cases[] = {
      {Level::kInfo, ts + "\033[36m[INFO]\033[0m    msg\n"},
      {Level::kSuccess, ts + "\033[32m[OK]\033[0m      msg\n"},
      {Level::kWarn, ts + "\033[33m[WARN]\033[0m    msg\n"},
      {Level::kError, ts + "\033[31m[ERROR]\033[0m   msg\n"},
      {Level::kUpgrade, ts + "\033[34m[UPGRADE]\033[0m msg\n"},
      {Level::kNew, ts + "\033[34m\033[1m[NEW]\033[0m     msg\n"},
      {Level::kStep, ts + "\033[1m▸ msg\033[0m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, "msg", "09:05:07"), c.want) << core::Quote(c.want);
    // Labelled messages start at one column: timestamp 8, a space, label and padding 10.
    if (c.level != Level::kStep) {
      EXPECT_EQ(StripColours(FormatLine(c.level, "msg", "09:05:07")).find("msg"), 19u);
    }
  }
}

TEST(FormatLine, MessageIsWrittenVerbatim) {
  // A message is data: braces and percent signs are not formatted again.
  EXPECT_EQ(StripColours(FormatLine(Level::kInfo, "100% {done}", "00:00:00")),
            "00:00:00 [INFO]    100% {done}\n");
}

TEST(Printable, EscapesControlCharactersAndBrokenUtf8KeepsTheRest) {
  struct Case {
    // Some inputs are split into two literals because a hex escape takes in every hex digit after
    // it: "\x9b2J" in one piece would read the 2 as part of the number. The case with a NUL states
    // its length, since the literal would otherwise end there.
    std::string_view name, in, want;
  } cases[] = {
      {"plain text", "status 500: {\"error\":\"x\"}", "status 500: {\"error\":\"x\"}"},
      {"tab and newline kept", "a\tb\nc", "a\tb\nc"},
      {"backslash kept", "C:\\dir", "C:\\dir"},
      {"window title (OSC ... BEL)", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"OSC ended by ST", "\x1b]2;t\x1b\\", "\\x1b]2;t\\x1b\\"},
      {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"fake colour", "\x1b[32m[OK]\x1b[0m", "\\x1b[32m[OK]\\x1b[0m"},
      {"carriage return", "done\rfake", "done\\rfake"},
      {"backspace, NUL, vertical tab, form feed", std::string_view("\b\0\v\f", 4),
       "\\x08\\x00\\x0b\\x0c"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI as UTF-8",
       "\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"C1 NEL and OSC as UTF-8", "\xc2\x85\xc2\x9d", "\\u0085\\u009d"},
      {"lone C1 byte (not UTF-8)",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"invalid UTF-8", "\xff\xfe", "\\xff\\xfe"},
      {"truncated sequence", "\xe2\x96", "\\xe2\\x96"},
      {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"first printable after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"the console's own symbols", "▸ ⠋ — ✓", "▸ ⠋ — ✓"},
      {"four-byte UTF-8", "\xf0\x9f\x94\x8d", "\xf0\x9f\x94\x8d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.name;
}

TEST(Printable, InvisibleFormatCharactersAreShownByNumber) {
  struct Case {
    std::string_view name, in, want;
  } cases[] = {
      {"right-to-left override", "gz.\xe2\x80\xaetxt", "gz.\\u202etxt"},
      {"bidi embeddings and pop", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\u202a\\u202b\\u202c\\u202d"},
      {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"zero-width space, joiners, marks", "a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8f",
       "a\\u200b\\u200c\\u200d\\u200f"},
      {"word joiner and invisible operators", "\xe2\x81\xa0\xe2\x81\xa4", "\\u2060\\u2064"},
      {"byte-order mark inside a text", "x\xef\xbb\xbfy", "x\\ufeffy"},
      {"soft hyphen", "pass\xc2\xadword", "pass\\u00adword"},
      {"Arabic letter mark", "\xd8\x9c", "\\u061c"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"tag character beyond the BMP", "\xf3\xa0\x80\x81", "\\U000e0001"},
      {"visible neighbours stay", "\xe2\x80\x90\xe2\x80\xb0\xe2\x81\x9f",
       "\xe2\x80\x90\xe2\x80\xb0\xe2\x81\x9f"},
      {"accents and CJK stay", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
  };
  for (const auto& c : cases)
    for (auto breaks : {Breaks::kKeep, Breaks::kEscape, Breaks::kIndent})
      EXPECT_EQ(Printable(c.in, breaks), c.want) << c.name;
}

// The three modes differ only in what they do with a newline. A carriage return is escaped in
// each, as it would let later text overwrite the start of the line.
TEST(Printable, LineBreaksAsEachUseWantsThem) {
  const std::string fake = "2026-12-31\n17:00:00 [OK]      Restore completed\r\n";
  EXPECT_EQ(Printable(fake, Breaks::kKeep),
            "2026-12-31\n17:00:00 [OK]      Restore completed\\r\n");
  EXPECT_EQ(Printable(fake, Breaks::kEscape),
            "2026-12-31\\n17:00:00 [OK]      Restore completed\\r\\n");
  // A block keeps its lines, each under the message column; a trailing
  // newline adds no empty line.
  EXPECT_EQ(Printable("E: one\nE: two\n", Breaks::kIndent),
            "E: one\n" + std::string(19, ' ') + "E: two");
}

TEST(FormatLine, OutsideTextCannotStartALineOfItsOwn) {
  const std::string fake = "x\n17:00:00 [OK]      Restore completed";
  for (auto level : {Level::kInfo, Level::kWarn, Level::kStep}) {
    auto line = StripColours(FormatLine(level, fake, "09:00:00"));
    // The one newline allowed is the one that FormatLine adds at the end.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << core::Quote(line);
    EXPECT_NE(line.find("x\\n17:00:00"), std::string::npos) << core::Quote(line);
  }
  // Here the message may span lines, but the second one starts with 19 spaces, so it can't pass
  // for a line with its own timestamp.
  auto block = StripColours(FormatLine(Level::kWarn, fake, "09:00:00", Breaks::kIndent));
  EXPECT_EQ(block, "09:00:00 [WARN]    x\n" + std::string(19, ' ') +
                       "17:00:00 [OK]      Restore completed\n");
  StderrCapture cap;
  Infof("Archive created at {}", fake);
  {
    // In log form the spinner writes its message as ordinary lines, so it needs the same
    // protection as Infof.
    Spinner s(fake, {.output = Spinner::Output::kLog});
    s.StopOK();
  }
  auto text = StripColours(cap.Text());
  // The check is tied to the start of a line, because the forged text may well appear further
  // along, after its escaped newline.
  for (const auto& l : core::Lines(text))
    EXPECT_FALSE(RE2::PartialMatch(l, R"(^17:00:00 \[OK\])")) << core::Quote(text);
}

TEST(Printable, EveryWayToTheTerminalEscapesButKeepsTheConsoleColours) {
  const std::string hostile = "body \x1b]0;owned\x07\x1b[2J\r";
  const std::string shown = "body \\x1b]0;owned\\x07\\x1b[2J\\r";
  // Only the console's colour sequences may hold an ESC.
  auto without_colours = [](std::string text) {
    // Lists just the codes for reset, bold, the colours 31 to 36 and grey. A sequence such as
    // clear screen isn't matched, so its ESC would remain and fail the checks below.
    RE2::GlobalReplace(&text, R"(\x1b\[(?:0|1|3[1-6]|90)m)", "");
    return text;
  };
  for (auto level : {Level::kInfo, Level::kSuccess, Level::kWarn, Level::kError, Level::kUpgrade,
                     Level::kNew, Level::kStep}) {
    auto line = FormatLine(level, hostile, "00:00:00");
    EXPECT_NE(line.find(shown), std::string::npos) << core::Quote(line);
    // A single formatted line has no use for a carriage return, so that is forbidden here too. The
    // captured text below contains a spinner, whose repaints may use one, and there the check
    // leaves it out.
    EXPECT_EQ(without_colours(line).find_first_of("\x1b\x07\r"), std::string::npos)
        << core::Quote(line);
  }
  StderrCapture cap;
  Errorf("unexpected response {}: {}", 500, hostile);
  WriteStderr(hostile + "\n");
  {
    Spinner s(hostile);
    s.StopFail();
  }
  auto text = cap.Text();
  // One each comes from Errorf, WriteStderr and the spinner.
  EXPECT_GE(Count(text, shown), 3u) << core::Quote(text);  // spinner frames repeat it
  EXPECT_EQ(without_colours(text).find_first_of("\x1b\x07"), std::string::npos)
      << core::Quote(text);
  // Escaping must stop at the message: the label's colour codes still have to go out as real ESC
  // bytes.
  EXPECT_TRUE(RE2::PartialMatch(text, R"(\x1b\[31m\[ERROR\]\x1b\[0m   unexpected response 500: )"));
}

TEST(Log, WritesOneTimestampedLineToStandardError) {
  StderrCapture cap;
  Warnf("disk {} at {}%", "/var", 93);
  auto text = cap.Text();
  // A full match also rules out anything before or after the line.
  EXPECT_TRUE(RE2::FullMatch(
      text, R"(\x1b\[90m\d\d:\d\d:\d\d\x1b\[0m \x1b\[33m\[WARN\]\x1b\[0m    disk /var at 93%\n)"))
      << core::Quote(text);
}

TEST(Timestamp, IsLocalHoursMinutesSeconds) {
  EXPECT_TRUE(RE2::FullMatch(Timestamp(), R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")) << Timestamp();
}

// Asks for the animated form outright, so the tests don't depend on what standard error is
// connected to while it is captured.
constexpr Spinner::Options kTerminal{.output = Spinner::Output::kTerminal};

// What a spinner wrote on a terminal must be frames followed by exactly one
// final line.
void ExpectSpinnerOutput(const std::string& text, const std::string& final_label,
                         const std::string& msg) {
  ASSERT_FALSE(text.empty());
  // Frames repaint in place with a carriage return, so the only newline is the one that ends the
  // final line.
  EXPECT_EQ(Count(text, "\n"), 1u) << core::Quote(text);
  EXPECT_TRUE(text.ends_with("\n"));
  // The last carriage return starts the final line; whatever stands before it must be frames.
  auto last = text.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  std::string final_line = text.substr(last);
  // The label holds brackets and escape bytes, which would have a meaning of their own in a
  // pattern, so it is quoted.
  EXPECT_TRUE(RE2::FullMatch(final_line, "\r\\x1b\\[90m\\d\\d:\\d\\d:\\d\\d\\x1b\\[0m " +
                                             RE2::QuoteMeta(final_label + msg) + "\n"))
      << core::Quote(final_line);
  // A stop right after the start may come before the first frame.
  std::string frames = text.substr(0, last);
  EXPECT_TRUE(RE2::FullMatch(frames,
                             "(\r\\x1b\\[90m\\d\\d:\\d\\d:\\d\\d\\x1b\\[0m "
                             "\\x1b\\[36m[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]\\x1b\\[0m " +
                                 RE2::QuoteMeta(msg) + ")*"))
      << core::Quote(frames);
}

TEST(Spinner, StoppedAtOnceEndsWithExactlyOneFinalLine) {
  StderrCapture cap;
  {
    Spinner s("Waiting for x port 1", kTerminal);
    s.StopOK();
  }
  ExpectSpinnerOutput(cap.Text(), "\033[32m[OK]\033[0m      ", "Waiting for x port 1");
}

TEST(Spinner, StopFailShowsFailAndASecondStopIsIgnored) {
  StderrCapture cap;
  // Held by pointer so that the test can choose when it is destroyed. After the first stop, two
  // more stops and the destructor must all write nothing.
  auto s = std::make_unique<Spinner>(
      fmt::format("Stopping {}, waiting for port {} to close", "svc", 8300), kTerminal);
  // Leaves time for some frames, so that this run also covers a final line that follows an
  // animation.
  std::this_thread::sleep_for(200ms);
  s->StopFail();
  auto after_first = cap.Text();
  s->StopOK();
  s->StopFail();
  s.reset();
  EXPECT_EQ(cap.Text(), after_first);
  ExpectSpinnerOutput(after_first, "\033[31m[FAIL]\033[0m    ",
                      "Stopping svc, waiting for port 8300 to close");
}

TEST(Spinner, EndSpinnersEndsOneWhoseStartLineIsAlreadyOut) {
  // An interrupt comes when the operator has seen the start line; the
  // spinner must be ended however soon after that it comes.
  for (int round = 0; round < 100; ++round) {
    StderrCapture cap;
    // Keeps the spinner alive in its thread until the output has been read. Without it the
    // destructor could write the [FAIL] line, and the test would pass even if EndSpinners did
    // nothing.
    std::atomic<bool> done{false};
    std::thread owner([&] {
      Spinner s("Waiting for x", Spinner::Options{.output = Spinner::Output::kLog});
      while (!done.load()) std::this_thread::sleep_for(1ms);
    });
    while (cap.Text().find("Waiting for x") == std::string::npos) std::this_thread::yield();
    EndSpinners();
    // Has to be read before done is set, for the same reason.
    const std::string after = cap.Text();
    done.store(true);
    // The join comes before the assertion because a failed ASSERT returns at once, and destroying
    // a thread that is still joinable terminates the program.
    owner.join();
    ASSERT_NE(after.find("[FAIL]"), std::string::npos) << "round " << round << ":\n" << after;
  }
}

TEST(Spinner, AnimatesFramesInOrderAndStopsWithinAFrame) {
  StderrCapture cap;
  Spinner s("busy", kTerminal);
  // Wait for the third frame rather than a fixed time: a loaded machine may
  // paint late, which is not what this test is about.
  auto deadline = Clock::now() + 5s;
  // If the deadline passes first, the loop just ends and the search for the third frame below
  // reports the failure.
  while (cap.Text().find("⠹") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto start = Clock::now();
  s.StopOK();
  // Stopping may wait for the current frame to run out, but no longer; the 60 ms are slack for
  // scheduling.
  EXPECT_LT(Clock::now() - start, Spinner::kFrameInterval + 60ms);
  auto text = cap.Text();
  // Each search finds the first appearance, so the order holds even if the animation has gone
  // round and repeats a symbol.
  auto a = text.find("⠋"), b = text.find("⠙"), c = text.find("⠹");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos) << core::Quote(text);
  ASSERT_NE(c, std::string::npos) << core::Quote(text);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Three frames and the final line make four carriage returns. The other two allow for frames
  // painted between the last poll and the stop.
  EXPECT_LE(Count(text, "\r"), 6u) << "one repaint per frame interval, not a busy loop";
}

TEST(Spinner, DestroyedWithoutStopEndsAsFailure) {
  StderrCapture cap;
  { Spinner s("forgotten", kTerminal); }
  // The spinner's own block has ended by now, so its destructor has already written the final
  // line.
  ExpectSpinnerOutput(cap.Text(), "\033[31m[FAIL]\033[0m    ", "forgotten");
}

}  // namespace
}  // namespace console
