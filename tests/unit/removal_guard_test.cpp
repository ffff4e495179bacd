/*
 * Checks the guard that stands between a planned apt-get call and its execution. The guard asks a
 * simulation what the call would remove, compares that with the names allowed beforehand, and then
 * runs apt-get or returns an error. A scripted apt-get records its calls, so each case can tell a
 * refusal before the start from a run. Names must be allowed before Run, which takes the decision.
 */
#include "packages/removal_guard.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

namespace packages {
namespace {

using test_support::FakeTools;

class RemovalGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace();
    // The script succeeds whatever it is given, so a failed Run comes from the guard and not from
    // apt-get.
    fake_->Script("apt-get", "echo done\nexit 0\n", FakeTools::Calls::kNamedArgs);
  }
  void TearDown() override { fake_.reset(); }
  // Optional, so that the fake tools are built in SetUp and gone after TearDown, not tied to the
  // fixture's own lifetime.
  std::optional<FakeTools> fake_;
};

TEST_F(RemovalGuardTest, RunsOnlyWhatRemovesNoMoreThanWasShown) {
  struct Case {
    const char* name;
    // Either the removals the simulation found or its failure, which doesn't stop the call but
    // runs it with removals switched off.
    core::Result<std::vector<Removal>> simulated;
    std::vector<std::string> shown;
    const char* ran;        // the apt-get call, empty when none
    const char* error;      // the refusal, empty when it ran
    bool refusing = false;  // a step that shows no removal
  };
  // Removals a and b, both shown, drop the Remove=false option, because apt-get needs to make
  // them. With a and c found but only a and b shown, c alone is named in the error; b, shown but
  // no longer due, does no harm.
  const Case cases[] = {
      {"nothing to remove",
       std::vector<Removal>{},
       {},
       "apt-get -o APT::Get::Remove=false install -y x\n",
       ""},
      {"shown removals",
       std::vector<Removal>{{"a", "1", false, ""}, {"b", "2", true, ""}},
       {"a", "b"},
       "apt-get install -y x\n",
       ""},
      {"one not shown",
       std::vector<Removal>{{"a", "1", false, ""}, {"c", "3", true, ""}},
       {"a", "b"},
       "",
       "apt-get would now remove c 3, which the update plan did not show; stopped before "
       "apt-get ran: run 'oxa_ctl update' again to see the new plan"},
      // apt-get then fails on its own, or refuses any removal
      {"no simulation",
       core::Fail("apt-get --dry-run: exit status 100 (E: x)"),
       {"a"},
       "apt-get -o APT::Get::Remove=false install -y x\n",
       ""},
      {"refusing, nothing to remove",
       std::vector<Removal>{},
       {},
       "apt-get -o APT::Get::Remove=false install -y x\n",
       "",
       true},
      {"refusing, one removal",
       std::vector<Removal>{{"victim", "1.0", false, "rather than change x"}},
       {},
       "",
       "apt-get would remove victim 1.0; stopped before apt-get ran, as this command removes no "
       "installed package: if it may go, remove it with 'apt-get remove victim', then run "
       "'oxa_ctl add-service x' again",
       true},
      {"refusing, two removals",
       std::vector<Removal>{{"a", "1", false, ""}, {"b", "", true, ""}},
       {},
       "",
       "apt-get would remove a 1, b; stopped before apt-get ran, as this command removes no "
       "installed package: if they may go, remove them with 'apt-get remove a b', then run "
       "'oxa_ctl add-service x' again",
       true},
  };
  for (const auto& c : cases) {
    // One fake serves all cases, so the log is emptied to hold just this case's call.
    fake_->Set("log", "");
    auto simulate = [&c](const std::vector<std::string>& args) {
      EXPECT_EQ(args, (std::vector<std::string>{"install", "-y", "x"}));
      return c.simulated;
    };
    // The text given to Refusing ends its error message, after the advice on removing the packages
    // by hand.
    auto guard = c.refusing ? RemovalGuard::Refusing("run 'oxa_ctl add-service x' again", simulate)
                            : UpdatePlanGuard(simulate);
    for (const auto& s : c.shown) guard.Allow(s);
    auto r = guard.Run({"install", "-y", "x"});
    // Compared for refusals too: an empty log proves that apt-get was never started.
    EXPECT_EQ(fake_->Log(), c.ran) << c.name;
    if (*c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_TRUE(r->status);
      EXPECT_EQ(r->output, "done\n");
    }
  }
}

}  // namespace
}  // namespace packages
