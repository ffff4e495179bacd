/*
 * Feeds literal dpkg-query output to parseDpkgStates and checks the map of package states it
 * returns. That map is then read through the predicates of a state or passed on to
 * describeUnfinished. The last test runs QueryDpkgStates against a scripted dpkg-query, so no test
 * needs real packages.
 */
#include "packages/dpkg_state.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace packages {
namespace {

TEST(DpkgState, StatesThatNeedFinishing) {
  // Held depends on the first word alone. A reinstreq flag makes even an installed package
  // unfinished but counts for nothing once the status is not-installed, and half-installed calls
  // for a reinstall even with the flag ok.
  struct Case {
    const char* status;  // WANT FLAG STATUS as dpkg-query prints ${Status}
    bool held, unfinished, reinstall;
    // Left-over config-files do not count as present, so in each row present equals full or
    // unfinished.
    bool present, full;  // on the host in some form; finished
  };
  const Case cases[] = {
      {"install ok installed", false, false, false, true, true},
      {"hold ok installed", true, false, false, true, true},
      {"deinstall ok installed", false, false, false, true, true},
      {"hold ok not-installed", true, false, false, false, false},
      {"install ok half-configured", false, true, false, true, false},
      {"install ok unpacked", false, true, false, true, false},
      {"install ok triggers-awaited", false, true, false, true, false},
      {"install ok triggers-pending", false, true, false, true, false},
      {"hold ok half-configured", true, true, false, true, false},
      {"install reinstreq half-installed", false, true, true, true, false},
      {"install ok half-installed", false, true, true, true, false},
      {"install reinstreq unpacked", false, true, true, true, false},
      {"install reinstreq installed", false, true, true, true, false},
      {"deinstall ok config-files", false, false, false, false, false},
      {"purge ok not-installed", false, false, false, false, false},
      {"install reinstreq not-installed", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto states = parseDpkgStates(std::string("p\t") + c.status + "\t1.0\n");
    ASSERT_EQ(states.size(), 1u) << c.status;
    const auto& s = states.at("p");
    EXPECT_EQ(s.Held(), c.held) << c.status;
    EXPECT_EQ(s.Unfinished(), c.unfinished) << c.status;
    EXPECT_EQ(s.NeedsReinstall(), c.reinstall) << c.status;
    EXPECT_EQ(s.Present(), c.present) << c.status;
    EXPECT_EQ(s.FullyInstalled(), c.full) << c.status;
  }
}

TEST(ParseDpkgStates, FieldsMalformedLinesAndArchitectures) {
  // Four names survive. The blank line, the empty or two-word status, the missing third field and
  // the empty name are dropped. An empty version after its tab is accepted, as kept-off in the
  // last test shows.
  auto states = parseDpkgStates(
      "manager-balo-auth\thold ok installed\t1.0.0\n"
      "\n"
      "no-status\t\t1\n"
      "two-words\tinstall ok\t1\n"
      "no-version\tinstall ok unpacked\n"
      "\tinstall ok installed\t1\n"
      "libx\tinstall ok installed\t2\n"
      "libx\tinstall ok half-configured\t2\n"
      "liby\tinstall ok half-configured\t3\n"
      "liby\tinstall ok installed\t3\r\n"
      "no-newline\tinstall ok unpacked\t4");
  ASSERT_EQ(states.size(), 4u);
  const auto& auth = states.at("manager-balo-auth");
  EXPECT_EQ(auth.Want, "hold");
  EXPECT_EQ(auth.Flag, "ok");
  EXPECT_EQ(auth.Status, "installed");
  EXPECT_EQ(auth.Version, "1.0.0");
  // One architecture unfinished is the package unfinished.
  EXPECT_TRUE(states.at("libx").Unfinished());
  // libx has its unfinished line last and liby has it first, so the result cannot depend on line
  // order.
  EXPECT_TRUE(states.at("liby").Unfinished());
  EXPECT_EQ(states.at("no-newline").Version, "4");
}

TEST(DescribeUnfinished, NamesVersionsAndStates) {
  auto states = parseDpkgStates(
      "a\tinstall ok half-configured\t1.1\n"
      "b\tinstall ok installed\t1\n"
      "c\tinstall reinstreq half-installed\t2\n"
      "d\tinstall ok unpacked\t3\n");
  // The result follows the order of the names asked for, so c precedes a. Finished b and unknown
  // missing are skipped, and d was not asked for.
  EXPECT_EQ(describeUnfinished(states, {"c", "b", "a", "missing"}),
            (std::vector<std::string>{"c 2 (half-installed, reinstall required)",
                                      "a 1.1 (half-configured)"}));
}

TEST(QueryDpkgStates, AsksForEveryPackageDpkgKnows) {
  // Without a pattern dpkg-query leaves out what is not installed, and with it
  // a hold on a package kept off the host.
  test_support::FakeTools fake;
  // The script prints its line only when the third argument is the pattern, so a query without it
  // would yield no kept-off entry.
  fake.Script("dpkg-query", "[ \"$3\" = '*' ] && printf 'kept-off\\thold ok not-installed\\t\\n'\n",
              test_support::FakeTools::Calls::kNamedWords);
  auto states = QueryDpkgStates();
  ASSERT_TRUE(states) << states.error().text();
  EXPECT_EQ(fake.Log(), "dpkg-query <-W> <-f=${Package}\t${Status}\t${Version}\n> <*>\n");
  ASSERT_EQ(states->count("kept-off"), 1u);
  EXPECT_TRUE(states->at("kept-off").Held());
}

}  // namespace
}  // namespace packages
