/*
 * Checks the parsing of dpkg-query and apt-cache text, and the functions that run those tools and
 * apt-get. The parser tests pass literal text straight in, while the tests on the FakeTools
 * fixture write a small shell script under a tool's name, call the function, then compare its
 * result with the command line and environment the script recorded. Those records grow with each
 * run, so a test that calls a function twice has to compare either before the second call or with
 * both runs in mind. Installs also take a RemovalGuard, built here with a canned simulation so
 * that the refusal path can be reached without real packages.
 */
#include "packages/package_query.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "test_support.h"

namespace packages {
namespace {

using test_support::Count;
using test_support::StderrCapture;

// A guard whose simulations list SIMULATED (nothing by default).
RemovalGuard Guard(std::vector<Removal> simulated = {}) {
  // The first argument is the closing advice of a refusal: it comes back after "then" in the
  // message expected by InstallThatWouldRemoveAPackageRunsNothing.
  return RemovalGuard::Refusing("run 'oxa_ctl install' again",
                                [simulated](const std::vector<std::string>&) {
                                  // The list is captured by value because the guard calls this
                                  // after the parameter is gone. The package names passed in are
                                  // ignored, so the same removals are reported for whatever is
                                  // being installed.
                                  return core::Result<std::vector<Removal>>(simulated);
                                });
}

// Seven lines go in and four packages come out; the tool's own warning, the blank line and the
// two-field line are skipped with one warning each, and parsing carries on after them.
TEST(ParseDpkgQueryOutput, KeepsGoodLinesAndSkipsMalformedOnes) {
  StderrCapture cap;
  auto pkgs = parseDpkgQueryOutput(
      "manager-balo-auth\tall\tinstalled\t1.2.0\t2048\tAuth manager\n"
      "dpkg-query: warning: something odd\n"
      "\n"
      "gateway-balo-x\tamd64\tconfig-files\t0.9\t\tGateway\twith a tab\n"
      "short\tline\n"
      "crlf-pkg\tall\tinstalled\t1\t12abc\tWindows line\r\n"
      "last-pkg\tall\tinstalled\t2\t-5\tno newline at the end");
  ASSERT_EQ(pkgs.size(), 4u);
  const auto& a = pkgs[0];
  EXPECT_EQ(a.Name, "manager-balo-auth");
  EXPECT_EQ(a.Architecture, "all");
  EXPECT_EQ(a.Status, "installed");
  EXPECT_EQ(a.Version, "1.2.0");
  EXPECT_EQ(a.InstalledSizeKB, 2048);
  EXPECT_EQ(a.ShortDescription, "Auth manager");

  EXPECT_EQ(pkgs[1].Status, "config-files");
  // The two adjacent tabs leave the fifth field empty, which gives size 0 and still counts as a
  // well-formed line.
  EXPECT_EQ(pkgs[1].InstalledSizeKB, 0) << "empty size";
  EXPECT_EQ(pkgs[1].ShortDescription, "Gateway") << "ends at a tab inside the summary";
  EXPECT_EQ(pkgs[2].Name, "crlf-pkg");
  // The carriage return of a CRLF ending must not end up in the summary.
  EXPECT_EQ(pkgs[2].ShortDescription, "Windows line");
  // "12abc" gives 0, not the leading 12: the field has to be a number as a whole. A sign is
  // accepted, so "-5" below stays -5.
  EXPECT_EQ(pkgs[2].InstalledSizeKB, 0) << "not a decimal number";
  EXPECT_EQ(pkgs[3].ShortDescription, "no newline at the end");
  EXPECT_EQ(pkgs[3].InstalledSizeKB, -5);

  auto warned = cap.Text();
  EXPECT_EQ(Count(warned, "[WARN]"), 3u) << warned;
  EXPECT_NE(
      warned.find("Skipping malformed dpkg-query line: \"dpkg-query: warning: something odd\"\n"),
      std::string::npos);
  EXPECT_NE(warned.find("Skipping malformed dpkg-query line: \"\"\n"), std::string::npos);
  // The skipped line is quoted with its tab shown as a backslash and a t, which keeps the warning
  // on one line.
  EXPECT_NE(warned.find("Skipping malformed dpkg-query line: \"short\\tline\"\n"),
            std::string::npos);
}

// Pins a length limit that lies between the two sizes tried: a 70,000-byte line stops the parse,
// so the valid "b" after it is lost while "a" before it is kept. A line of 60,020 bytes (20 of
// fields and tabs, 60,000 of summary) is still read whole.
TEST(ParseDpkgQueryOutput, AnOverlongLineEndsTheListing) {
  StderrCapture cap;
  std::string text =
      "a\tall\tinstalled\t1\t1\tA\n" + std::string(70'000, 'x') + "\nb\tall\tinstalled\t1\t1\tB\n";
  auto pkgs = parseDpkgQueryOutput(text);
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].Name, "a");
  EXPECT_EQ(cap.Text(), "") << "silently";

  std::string long_summary(60'000, 's');
  auto fits = parseDpkgQueryOutput("c\tall\tinstalled\t1\t1\t" + long_summary + "\n");
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].ShortDescription, long_summary);
}

TEST(ParsePolicyOutput, InstalledAndCandidateLines) {
  // Each case gives the policy text, the two versions read from it and the two answers derived
  // from them. "(none)" is kept as text: as the installed version it means not installed, but as
  // the candidate it simply differs from 1.2.0 and so counts as an upgrade. A missing candidate
  // line leaves an empty string, which does not. The 2:1.0-1 case shows that a colon inside the
  // version survives while trailing blanks and the carriage return go.
  struct Case {
    std::string text, installed, candidate;
    bool is_installed, needs_upgrade;
  } cases[] = {
      {"pkg:\n  Installed: 1.2.0\n  Candidate: 1.3.0\n  Version table:\n", "1.2.0", "1.3.0", true,
       true},
      {"pkg:\n  Installed: 1.2.0\n  Candidate: 1.2.0\n", "1.2.0", "1.2.0", true, false},
      {"pkg:\n  Installed: (none)\n  Candidate: 1.3.0\n", "(none)", "1.3.0", false, false},
      {"pkg:\n  Installed: 1.2.0\n  Candidate: (none)\n", "1.2.0", "(none)", true, true},
      {"pkg:\n  Installed: 1.2.0\n", "1.2.0", "", true, false},
      {"pkg:\r\n  Installed: 2:1.0-1   \r\n  Candidate: 2:1.1-1\r\n", "2:1.0-1", "2:1.1-1", true,
       true},
      {"", "", "", false, false},
      {"N: Unable to locate package pkg\n", "", "", false, false},
      // The first of each line counts.
      {"  Installed: 1\n  Candidate: 2\n  Installed: 3\n", "1", "2", true, true},
  };
  for (const auto& c : cases) {
    // The name comes from the argument and not from the text, so it is set even when the text is
    // empty.
    auto v = parsePolicyOutput("pkg", c.text);
    EXPECT_EQ(v.Name, "pkg");
    EXPECT_EQ(v.Installed, c.installed) << core::Quote(c.text);
    EXPECT_EQ(v.Candidate, c.candidate) << core::Quote(c.text);
    EXPECT_EQ(v.IsInstalled(), c.is_installed) << core::Quote(c.text);
    EXPECT_EQ(v.NeedsUpgrade(), c.needs_upgrade) << core::Quote(c.text);
  }
}

TEST(VersionInfo, ComparesVersionsAsText) {
  // No version ordering: APT already picked the candidate.
  EXPECT_TRUE((VersionInfo{"p", "1.10", "1.9"}).NeedsUpgrade());
  // With nothing installed there is nothing to upgrade, although the two strings differ.
  EXPECT_FALSE((VersionInfo{"p", "", "1.9"}).NeedsUpgrade());
}

// The package tools replaced by shell scripts in a directory that is the
// whole search path; each script logs its name, arguments and the locale
// entries of the environment it was started with.
class FakeTools : public ::testing::Test {
 protected:
  using Tools = test_support::FakeTools;

  // Puts the environment logging ahead of the body, so an "exit" in the body cannot skip it. The
  // entries are NUL-separated; they are put on lines, filtered, sorted for a stable order and
  // joined with spaces, which is why the expected text is "LANG=C LC_ALL=C " with a trailing
  // space. Each run appends one line, and an entry passed twice would show up twice.
  void Tool(const std::string& name, const std::string& body) {
    // The environment as received: the shell would tidy up duplicates.
    fake_.Script(name,
                 "tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(LC_ALL|LANG)=' | sort | "
                 "tr '\\n' ' ' >> \"$D/env\"\n"
                 "echo >> \"$D/env\"\n" +
                     body,
                 Tools::Calls::kNamedWords);
  }

  // GoogleTest builds a new fixture for each test, so the scripts and logs of one test are not
  // carried into the next.
  Tools fake_{Tools::Path::kAlone};
};

// The format argument as the log shows it, in angle brackets and with real tabs and a real
// newline. Its six fields stand in the order parseDpkgQueryOutput reads them, so the two have to
// change together.
const std::string kFormatArg =
    "<-f=${Package}\t${Architecture}\t${db:Status-Status}\t${Version}\t${Installed-Size}\t${"
    "Binary:summary}\n>";

TEST_F(FakeTools, SearchRunsDpkgQueryInTheCLocale) {
  const char* old_lc = ::getenv("LC_ALL");
  // Copied because the setenv call below may invalidate the pointer from getenv; afterwards the
  // pointer is only tested for null.
  std::string saved = old_lc ? old_lc : "";
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  Tool("dpkg-query",
       "printf 'manager-balo-auth\\tall\\tinstalled\\t1.0\\t10\\tAuth\\n'\n"
       "printf 'manager-balo-x\\tall\\tconfig-files\\t0.1\\t\\tX\\n'");
  auto r = Search("manager-balo*");
  // Restored before the first ASSERT, since a failing ASSERT leaves the test at once and later
  // tests would then run with the German locale.
  if (old_lc)
    ::setenv("LC_ALL", saved.c_str(), 1);
  else
    ::unsetenv("LC_ALL");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Name, "manager-balo-auth");
  EXPECT_EQ((*r)[1].Status, "config-files");
  EXPECT_EQ(fake_.Log(), "dpkg-query <-W> " + kFormatArg + " <manager-balo*>\n");
  // One entry for each variable: the inherited de_DE.UTF-8 is replaced, not followed by a second
  // LC_ALL.
  EXPECT_EQ(fake_.Read("env"), "LANG=C LC_ALL=C \n");
}

TEST_F(FakeTools, SearchTreatsAnUnmatchedPatternAsNoPackages) {
  // $3 is the pattern, after -W and the format argument.
  Tool("dpkg-query", "echo \"dpkg-query: no packages found matching $3\" >&2; exit 1");
  StderrCapture cap;
  auto r = Search("gateway-balo*");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(cap.Text(), "") << "no warning";
}

// Unlike an unmatched pattern, this failure is an error. Its text holds the exit status, then what
// the tool wrote to stdout and stderr, and PackageFromName puts the package it was looking for in
// front.
TEST_F(FakeTools, SearchFailureCarriesStatusAndOutput) {
  Tool("dpkg-query", "echo 'partial'; echo 'dpkg-query: error: database locked' >&2; exit 2");
  auto r = Search("manager-balo*");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "running dpkg-query: exit status 2 - partial\ndpkg-query: error: database locked\n");

  auto pf = PackageFromName("wget");
  ASSERT_FALSE(pf);
  EXPECT_EQ(pf.error().text(),
            "searching package wget: running dpkg-query: exit status 2 - partial\n"
            "dpkg-query: error: database locked\n");
}

TEST_F(FakeTools, SearchWithoutDpkgQuery) {
  // No script is written here, so the lookup itself fails and nothing follows the final dash.
  auto r = Search("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "running dpkg-query: exec: \"dpkg-query\": executable file not found in $PATH - ");
}

TEST_F(FakeTools, PackageFromNameAndCommonUtils) {
  // The query for wget answers with wget-extra first, so taking the first row would give the wrong
  // package; the row whose name matches exactly has to be picked.
  Tool("dpkg-query",
       "case \"$3\" in\n"
       "  wget) printf 'wget-extra\\tamd64\\tinstalled\\t1\\t1\\tX\\n"
       "wget\\tamd64\\tinstalled\\t1.21\\t3000\\tretrieves files\\n' ;;\n"
       "  *) echo \"dpkg-query: no packages found matching $3\" >&2; exit 1 ;;\n"
       "esac");
  auto known = PackageFromName("wget");
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(known->Name, "wget");
  EXPECT_EQ(known->Version, "1.21");
  EXPECT_EQ(known->InstalledSizeKB, 3000);

  // An unknown package is not an error: the result carries the name alone, with status and version
  // empty. GetCommonUtils relies on the same rule below to list gnupg next to wget.
  auto unknown = PackageFromName("gnupg");
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_EQ(unknown->Name, "gnupg");
  EXPECT_EQ(unknown->Status, "");
  EXPECT_EQ(unknown->Version, "");

  auto utils = GetCommonUtils();
  ASSERT_TRUE(utils) << utils.error().text();
  ASSERT_EQ(utils->size(), 2u);
  EXPECT_EQ((*utils)[0].Name, "wget");
  EXPECT_EQ((*utils)[0].Version, "1.21");
  EXPECT_EQ((*utils)[1].Name, "gnupg");
}

TEST_F(FakeTools, InstallRunsAptGetWithTheNamesInOrder) {
  Tool("apt-get",
       "echo \"$DEBIAN_FRONTEND\" > \"$D/frontend\"\n"
       "echo 'Setting up wget'; echo 'W: a warning' >&2");
  // An operator's own frontend setting must not bring dpkg's questions back.
  const char* old_fe = ::getenv("DEBIAN_FRONTEND");
  std::string saved = old_fe ? old_fe : "";
  ::setenv("DEBIAN_FRONTEND", "readline", 1);
  auto out = Install({Package{.Name = "wget"}, Package{.Name = "gnupg"}}, Guard());
  if (old_fe)
    ::setenv("DEBIAN_FRONTEND", saved.c_str(), 1);
  else
    ::unsetenv("DEBIAN_FRONTEND");
  ASSERT_TRUE(out.status) << out.status.error().text();
  // Both streams end up in the one output string.
  EXPECT_EQ(out.output, "Setting up wget\nW: a warning\n");
  EXPECT_EQ(fake_.Log(),
            "apt-get <-o> <APT::Get::Remove=false> <install> <-y> <-o> "
            "<Dpkg::Options::=--force-confdef> <-o> <Dpkg::Options::=--force-confold> <wget> "
            "<gnupg>\n");
  EXPECT_EQ(fake_.Read("env"), "LANG=C LC_ALL=C \n");
  EXPECT_EQ(fake_.Read("frontend"), "noninteractive\n");
}

TEST_F(FakeTools, InstallWithAnEmptyNameRunsNothing) {
  Tool("apt-get", "exit 0");
  // One empty name rejects the whole call before apt-get starts, so the valid wget ahead of it is
  // not installed either.
  auto out = Install({Package{.Name = "wget"}, Package{}}, Guard());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "apt-get install: invalid package with empty Name");
  EXPECT_EQ(fake_.Log(), "");
}

TEST_F(FakeTools, InstallFailureKeepsTheOutput) {
  Tool("apt-get", "echo 'E: Unable to locate package nope'; exit 100");
  auto out = Install({Package{.Name = "nope"}}, Guard());
  ASSERT_FALSE(out.status);
  // The error holds just the status; what apt-get printed is kept separately in output.
  EXPECT_EQ(out.status.error().text(), "exit status 100");
  EXPECT_EQ(out.output, "E: Unable to locate package nope\n");
}

TEST_F(FakeTools, InstallThatWouldRemoveAPackageRunsNothing) {
  Tool("apt-get", "exit 0");
  auto out = Install({Package{.Name = "web"}}, Guard({{"apache2", "2.4", false, ""}}));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(),
            "apt-get would remove apache2 2.4; stopped before apt-get ran, as this command "
            "removes no installed package: if it may go, remove it with 'apt-get remove "
            "apache2', then run 'oxa_ctl install' again");
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(fake_.Log(), "");
}

TEST_F(FakeTools, PackageManagerStopsAtTheFirstFailure) {
  // $9 is the package name, as eight option and command words come before it. Adding or dropping a
  // word in the install command line shifts it, and "bad" would no longer fail.
  Tool("apt-get", "[ \"$9\" = bad ] && exit 100; exit 0");
  PackageManager pm{{Package{.Name = "a"}, Package{.Name = "bad"}, Package{.Name = "c"}}};
  StderrCapture cap;
  auto r = pm.Install(Guard());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 100");
  const std::string args =
      "apt-get <-o> <APT::Get::Remove=false> <install> <-y> <-o> "
      "<Dpkg::Options::=--force-confdef> <-o> <Dpkg::Options::=--force-confold>";
  // Each package gets its own apt-get run, so "a" stays installed when "bad" fails, and "c" is
  // never tried.
  EXPECT_EQ(fake_.Log(), args + " <a>\n" + args + " <bad>\n");
  auto shown = cap.Text();
  EXPECT_NE(shown.find("Installing package: a\n"), std::string::npos);
  EXPECT_NE(shown.find("Installed package: a\n"), std::string::npos);
  EXPECT_NE(shown.find("Installing package: bad\n"), std::string::npos);
  EXPECT_EQ(shown.find("Installed package: bad"), std::string::npos);

  EXPECT_TRUE(PackageManager{}.Install(Guard()));
  // The log still holds the two runs from above.
  EXPECT_EQ(Count(fake_.Log(), "\n"), 2u) << "an empty list runs nothing";
}

TEST_F(FakeTools, CheckForUpdates) {
  Tool("apt-get", "echo 'Hit:1 http://deb.example bookworm InRelease'");
  StderrCapture cap;
  auto r = CheckForUpdates();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "Hit:1 http://deb.example bookworm InRelease\n");
  EXPECT_EQ(fake_.Log(), "apt-get <update> <-q>\n");
  EXPECT_NE(cap.Text().find("Running apt-get update...\n"), std::string::npos);

  // Writes the script again under the same name, so the next call meets a failing tool.
  Tool("apt-get", "echo 'E: could not lock' >&2; exit 100");
  auto bad = CheckForUpdates();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "apt-get update: exit status 100");
}

TEST_F(FakeTools, GetVersionInfo) {
  // $2 is the package name, after "policy"; one script thus serves both the successful and the
  // failing query.
  Tool("apt-cache",
       "[ \"$2\" = gone ] && { echo 'E: no such package' >&2; exit 100; }\n"
       "printf '%s:\\n  Installed: 1.0\\n  Candidate: 1.1\\n' \"$2\"");
  auto v = GetVersionInfo("manager-balo-auth");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Name, "manager-balo-auth");
  EXPECT_EQ(v->Installed, "1.0");
  EXPECT_EQ(v->Candidate, "1.1");
  EXPECT_TRUE(v->NeedsUpgrade());
  // Has to be read before the second query, which adds another line to the file.
  EXPECT_EQ(fake_.Read("env"), "LANG=C LC_ALL=C \n");

  auto bad = GetVersionInfo("gone");
  ASSERT_FALSE(bad);
  // The tool's output is included as printed, so its newline falls just before the closing
  // parenthesis.
  EXPECT_EQ(bad.error().text(),
            "apt-cache policy gone: exit status 100 (output: E: no such package\n)");
  EXPECT_EQ(fake_.Log(), "apt-cache <policy> <manager-balo-auth>\napt-cache <policy> <gone>\n");
}

}  // namespace
}  // namespace packages
