/*
 * Covers the systemctl wrapper in two layers. The first tests feed fixed output and exit results
 * to the pure functions that classify and parse them. The FakeSystemctl tests then run the whole
 * path: the wrapper finds a script on PATH, starts it with a time limit, and its output goes
 * through the same rules. The fake's log shows the exact arguments used. PATH belongs to the whole
 * process, so the fixture renews the systemctl lookup whenever it changes PATH.
 */
#include "systemd/unit_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "test_support.h"

namespace systemd {
namespace {

using test_support::FakeTools;

using namespace std::chrono_literals;

core::Result<void> Ok() {
  return {};
}
// Builds the error a run with a nonzero status would carry, so the classifiers can be tested
// without starting a process.
core::Result<void> Exit(int n) {
  return core::Failf("exit status {}", n);
}

// A known phrase in stderr makes the outcome an error even when the run succeeded, as the "not
// found" row with Ok() shows. Harmless chatter such as "Created symlink" does not. The class comes
// first in the message, then the stderr text with its line feed kept; an empty stderr adds no
// second line.
TEST(ClassifyOutcome, PhraseInStderrDecidesBeforeTheExitStatus) {
  struct Case {
    std::string err;
    core::Result<void> run;
    std::optional<std::string> want;  // nullopt: success
  } cases[] = {
      {"", Ok(), std::nullopt},
      {"Created symlink /etc/systemd/system/x.service.\n", Ok(), std::nullopt},
      {"Unit x.service not found.\n", Ok(),
       "unit does not exist\nstderr: Unit x.service not found.\n"},
      {"Failed to start x.service: Unit x.service not found.\n", Exit(5),
       "unit does not exist\nstderr: Failed to start x.service: Unit x.service not found.\n"},
      {"Failed to enable unit: Unit file x.service does not exist.\n", Exit(1),
       "unit does not exist\nstderr: Failed to enable unit: Unit file x.service does not exist.\n"},
      {"Unit x.service not loaded.", Exit(5),
       "unit not loaded\nstderr: Unit x.service not loaded."},
      {"Failed to open /etc/x: No such file or directory", Exit(1),
       "unit does not exist\nstderr: Failed to open /etc/x: No such file or directory"},
      {"Interactive authentication required.", Exit(1),
       "insufficient permissions\nstderr: Interactive authentication required."},
      {"Failed to stop x.service: Access denied", Exit(4),
       "insufficient permissions\nstderr: Failed to stop x.service: Access denied"},
      {"Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined",
       Exit(1),
       "bus connection failure\nstderr: Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and "
       "$XDG_RUNTIME_DIR not defined"},
      {"Failed to start x.service: Unit x.service is masked.", Exit(1),
       "unit masked\nstderr: Failed to start x.service: Unit x.service is masked."},
      // Table order, not position in the text, picks the class.
      {"Unit y is masked; unit z does not exist", Exit(1),
       "unit does not exist\nstderr: Unit y is masked; unit z does not exist"},
      {"Failed to start x.service: Transaction is destructive.", Ok(),
       "unknown systemctl error\nstderr: Failed to start x.service: Transaction is destructive."},
      // No phrase: the exit status decides and is named.
      {"Job for x.service failed because the control process exited with error code.\n", Exit(1),
       "exit status 1\nstderr: Job for x.service failed because the control process exited with "
       "error code.\n"},
      {"", Exit(3), "exit status 3"},
  };
  for (const auto& c : cases) {
    auto r = ClassifyOutcome(c.err, c.run);
    if (!c.want) {
      // The streamed message is evaluated just when the check fails, so error() is not read on a
      // success.
      EXPECT_TRUE(r) << core::Quote(c.err) << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << core::Quote(c.err);
      EXPECT_EQ(r.error().text(), *c.want);
    }
  }
}

// "active", "inactive" and "failed" are taken at their word whatever the exit status. For another
// reply the status decides: "unknown" is false after a successful run and an error after exit
// status 4. The match is exact, so "Active" is not "active".
TEST(ParseIsActive, ReplyDecidesForKnownStates) {
  struct Case {
    std::string out;
    core::Result<void> run;
    std::optional<bool> want;  // nullopt: an error
  } cases[] = {
      {"active\n", Ok(), true},
      {"active", Exit(1), true},
      {"inactive\n", Exit(3), false},
      {"failed\n", Exit(3), false},
      {"activating\n", Ok(), false},
      {"deactivating\n", Exit(3), std::nullopt},
      {"unknown\n", Exit(4), std::nullopt},
      {"unknown\n", Ok(), false},
      {"", Ok(), false},
      {"active\n\n", Exit(3), std::nullopt},  // only one line feed is removed
      {"Active\n", Ok(), false},
  };
  for (const auto& c : cases) {
    auto r = parseIsActive(c.out, c.run);
    if (c.want) {
      ASSERT_TRUE(r) << core::Quote(c.out) << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << core::Quote(c.out);
    } else {
      ASSERT_FALSE(r) << core::Quote(c.out);
      // The run's own error is handed on unchanged, with no text added about the reply.
      EXPECT_EQ(r.error().text(), c.run.error().text());
    }
  }
}

TEST(ParseListUnits, FourFieldsAndTheRestAsDescription) {
  auto units = parseListUnits(
      "  nginx.service      loaded    active   running A high performance web server\n"
      "\u25cf mongod.service  loaded    failed   failed  MongoDB Database Server\n"
      "short line here\n"
      "\n"
      "dev-sda1.device loaded active plugged\n");
  // Five lines go in and three units come out: the three-word line and the blank one lack the four
  // required fields. The device line has exactly four and stays, with an empty description.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].Name, "nginx.service");
  EXPECT_EQ(units[0].Load, "loaded");
  EXPECT_EQ(units[0].Active, "active");
  EXPECT_EQ(units[0].Sub, "running");
  EXPECT_EQ(units[0].Description, "A high performance web server");
  EXPECT_EQ(units[1].Name, "mongod.service") << "the failed-unit marker is not a name";
  EXPECT_EQ(units[1].Active, "failed");
  EXPECT_EQ(units[2].Description, "");
}

// A stand-in systemctl at the front of PATH. Per unit and verb, files in
// its directory give its stdout (.out), stderr (.err), exit status (.exit)
// and a delay (.sleep); every call is logged.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace();
    // The script builds its file names from its first and third arguments, so the data files are
    // found just when the wrapper passes verb, scope, unit in that order. kArgs logs the arguments
    // without the tool's name.
    fake_->Script("systemctl", FakeTools::kSystemctl, FakeTools::Calls::kArgs);
    // Has to follow the PATH change, or a systemctl found earlier could be run instead of the
    // fake.
    ResetSystemctlLookup();
  }
  void TearDown() override {
    fake_.reset();  // PATH back first: the lookup below resolves against it
    ResetSystemctlLookup();
  }

  // Optional so that TearDown can destroy the fake, and thereby restore PATH, before it renews the
  // lookup.
  std::optional<FakeTools> fake_;
};

TEST_F(FakeSystemctl, VerbsRunWithTheScopeAndTheUnit) {
  for (const char* verb : {"enable", "disable", "start", "stop"}) {
    // No data files are set, so the script prints nothing and exits with 0, which must count as
    // success.
    EXPECT_TRUE(RunUnitVerb(verb, "a.service", false, 5s));
    EXPECT_TRUE(RunUnitVerb(verb, "b.service", true, 5s));
  }
  EXPECT_EQ(fake_->Log(),
            "enable --system a.service\nenable --user b.service\n"
            "disable --system a.service\ndisable --user b.service\n"
            "start --system a.service\nstart --user b.service\n"
            "stop --system a.service\nstop --user b.service\n");
}

TEST_F(FakeSystemctl, VerbFailuresAreClassified) {
  fake_->Set("a.service.start.err", "Failed to start a.service: Unit a.service not found.\n");
  fake_->Set("a.service.start.exit", "5");
  auto r = RunUnitVerb("start", "a.service", false, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unit does not exist\nstderr: Failed to start a.service: Unit a.service not found.\n");

  // With no .err file the exit status is all there is to report, so the message is a single line.
  fake_->Set("b.service.stop.exit", "1");
  auto plain = RunUnitVerb("stop", "b.service", false, 5s);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "exit status 1");
}

TEST_F(FakeSystemctl, IsActiveReadsTheReply) {
  fake_->Set("up.service.is-active.out", "active\n");
  fake_->Set("down.service.is-active.out", "inactive\n");
  fake_->Set("down.service.is-active.exit", "3");
  // "reloading" is not among the replies that decide by themselves, so exit status 3 turns this
  // call into an error instead of false.
  fake_->Set("odd.service.is-active.out", "reloading\n");
  fake_->Set("odd.service.is-active.exit", "3");
  EXPECT_EQ(UnitIsActive("up.service", false, 5s), true);
  EXPECT_EQ(UnitIsActive("down.service", false, 5s), false);
  auto odd = UnitIsActive("odd.service", true, 5s);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "exit status 3");
  EXPECT_EQ(fake_->Log(),
            "is-active --system up.service\nis-active --system down.service\n"
            "is-active --user odd.service\n");
}

TEST_F(FakeSystemctl, ListUnits) {
  fake_->Set("list-units.out", "nginx.service loaded active running nginx\n");
  auto units = ListUnits(false, 5s);
  ASSERT_TRUE(units) << units.error().text();
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].Sub, "running");
  // The system scope is the default here and gets no flag, while the user scope appends --user.
  // The unit verbs differ: they pass --system explicitly.
  ASSERT_TRUE(ListUnits(true, 5s));
  EXPECT_EQ(fake_->Log(),
            "list-units --all --no-legend --full --no-pager\n"
            "list-units --all --no-legend --full --no-pager --user\n");

  // list-units.out from above is still in place, so the fake prints a valid unit line as well. The
  // call must fail all the same instead of returning that list.
  fake_->Set("list-units.err", "Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS not set\n");
  fake_->Set("list-units.exit", "1");
  auto bad = ListUnits(true, 5s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("bus connection failure\nstderr: "))
      << bad.error().text();
}

TEST_F(FakeSystemctl, TimeLimitKillsTheRun) {
  // The delay is far beyond the 1 s limit, and the 10 s bound lies between the two: wide enough
  // for a slow machine, yet missed by a run that waits for the script to end.
  fake_->Set("slow.service.stop.sleep", "30");
  auto start = std::chrono::steady_clock::now();
  auto r = RunUnitVerb("stop", "slow.service", false, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r);
  // The kind lets callers recognise a timeout without reading the text; the text has to name the
  // limit that ran out.
  EXPECT_TRUE(r.error().is(core::ErrorKind::kTimeout)) << r.error().text();
  EXPECT_TRUE(core::Contains(r.error().text(), "1s")) << r.error().text();
}

TEST_F(FakeSystemctl, MissingSystemctlFailsEveryOperation) {
  ::setenv("PATH", fake_->File("nothing-here").c_str(), 1);
  // SetUp has already resolved the fake, so without this the calls below could still reach it.
  // PATH now names a path that was never created. The fixture still restores the original value,
  // because it saved that before the first change.
  ResetSystemctlLookup();
  const std::string want = "systemctl not in $PATH";
  EXPECT_EQ(RunUnitVerb("start", "a.service", false, 5s).error().text(), want);
  EXPECT_EQ(UnitIsActive("a.service", false, 5s).error().text(), want);
  EXPECT_EQ(ListUnits(false, 5s).error().text(), want);
  // An empty log proves that the fake was not started by any of the three calls.
  EXPECT_EQ(fake_->Log(), "");
}

}  // namespace
}  // namespace systemd
