#include "packages/apt_simulation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "test_support.h"

namespace packages {
namespace {

using test_support::FakeTools;

std::string Show(const std::vector<Removal>& removals) {
  std::string out;
  for (const auto& r : removals)
    out += (r.Purge ? "purge " : "remove ") + r.Name + " [" + r.Version + "] {" + r.Reason + "}\n";
  return out;
}

TEST(ParseSimulatedRemovals, RemovalsPurgesAndApsReasons) {
  struct Case {
    const char* simulation;
    const char* trace;
    const char* want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Inst manager-balo-auth [1.0.0] (1.1.0 OXA:xenial [all])\n"
       "Conf manager-balo-auth (1.1.0 OXA:xenial [all])\n",
       "", ""},
      {"Remv oxa-user [1.0]\nRemv oxa-victim [1.0]\nInst manager-balo-auth [1.0.0] (1.1.0)\n",
       "   Removing: oxa-victim:amd64 as upgrade is not an option for manager-balo-auth:amd64 "
       "(1.1.0)\n"
       "Investigating (0) oxa-user:amd64 < 1.0 @ii K Ib >\n"
       "  Removing oxa-user:amd64 rather than change oxa-victim:amd64\n",
       "remove oxa-user [1.0] {rather than change oxa-victim:amd64}\n"
       "remove oxa-victim [1.0] {upgrade is not an option for manager-balo-auth:amd64 (1.1.0)}\n"},
      // APT::Get::Purge: every removal is a purge
      {"Purg oxa-user [1.0]\nPurg oxa-victim [1.0]\n", "",
       "purge oxa-user [1.0] {}\npurge oxa-victim [1.0] {}\n"},
      // a foreign architecture keeps its qualifier; the broken packages after
      // the version are not a reason
      {"Remv libfoo:i386 [2.1-1] [bar ]\r\nPurg  spaced  [3]\n", "",
       "remove libfoo:i386 [2.1-1] {}\npurge spaced [3] {}\n"},
      {"Remv\nRemv \nPurg\n  Remv indented [1]\nRemove x\nPurge y\n", "", ""},
      // a reason for a name apt does not remove, or for a longer name, is no reason
      {"Remv oxa [1]\n", "Removing: oxa-victim:amd64 as whatever\nRemoving: other as x\n",
       "remove oxa [1] {}\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(parseSimulatedRemovals(c.simulation, c.trace)), c.want) << c.simulation;
}

// apt-get prints $D/out on stdout and $D/err on stderr, exits with $D/exit,
// and records its locale.
class SimulateAptGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace();
    fake_->Script("apt-get",
                  "echo \"LC_ALL=$LC_ALL LANG=$LANG LANGUAGE=$LANGUAGE\" > \"$D/env\"\n"
                  "[ -f \"$D/out\" ] && cat \"$D/out\"\n"
                  "[ -f \"$D/err\" ] && cat \"$D/err\" >&2\n"
                  "exit \"$(cat \"$D/exit\" 2>/dev/null || echo 0)\"\n",
                  FakeTools::Calls::kNamedArgs);
  }
  void TearDown() override { fake_.reset(); }
  std::optional<FakeTools> fake_;
};

TEST_F(SimulateAptGetTest, DryRunInTheCLocaleWithTheResolverTraced) {
  // An operator's German session: the simulation is read in C all the same.
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("LANGUAGE", "de", 1);
  fake_->Set("out", "Die folgenden Pakete werden ENTFERNT:\n  oxa-victim\nPurg oxa-victim [1.0]\n");
  fake_->Set("err", "   Removing: oxa-victim:amd64 as upgrade is not an option for x:amd64 (2)\n");
  auto r = SimulateAptGet({"install", "-y", "x"});
  ::unsetenv("LC_ALL");
  ::unsetenv("LANGUAGE");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Show(*r), "purge oxa-victim [1.0] {upgrade is not an option for x:amd64 (2)}\n");
  EXPECT_EQ(fake_->Log(),
            "apt-get install -y x --dry-run -o Debug::pkgDepCache::AutoInstall=true -o "
            "Debug::pkgProblemResolver=true\n");
  // LANGUAGE is ignored by gettext once LC_ALL is C.
  EXPECT_EQ(fake_->Read("env"), "LC_ALL=C LANG=C LANGUAGE=de\n");
}

TEST_F(SimulateAptGetTest, FailureKeepsAptsErrorLinesOnly) {
  fake_->Set("out", "The following packages have unmet dependencies:\n");
  fake_->Set("err",
             "Starting pkgProblemResolver with broken count: 1\n"
             "E: Unmet dependencies. Try 'apt --fix-broken install' with no packages (or specify a "
             "solution).\n");
  fake_->Set("exit", "100");
  auto r = SimulateAptGet({"install", "-y", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "apt-get --dry-run: exit status 100 (E: Unmet dependencies. Try 'apt --fix-broken "
            "install' with no packages (or specify a solution).)");
}

}  // namespace
}  // namespace packages
