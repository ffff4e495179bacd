/*
 * Renders a manual page from a small hand-built command table and a template, then looks for
 * fragments of roff in the result. The first test covers the good path: every marker is replaced
 * and the prose around them survives. The second feeds in templates with a faulty marker and
 * expects an error that names it. Both share the same table, so a change to it has to be matched
 * in the expected fragments.
 */
#include "docgen/man_page.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace docgen {
namespace {

using cli::CommandSpec;
using cli::OptionSpec;

// A table just large enough to reach each form of output: an option with and without a short name,
// a default value, a positional, and a command nested two levels deep. No help option is listed,
// yet the page must document one.
CommandSpec SmallTable() {
  CommandSpec root{.name = "tool"};
  root.options.push_back({.long_name = "version",
                          .short_name = 'v',
                          .description = "Print version and exit",
                          .kind = OptionSpec::Kind::kAction});
  // A line starting with a dot is a request in roff and a backslash starts an escape, so this text
  // would be lost or garbled if it were copied unescaped.
  CommandSpec pack{.name = "pack", .description = ".Leading dot and a \\ backslash"};
  pack.options.push_back({.long_name = "keep-days",
                          .description = "Days to keep",
                          .kind = OptionSpec::Kind::kInt,
                          .default_text = "0"});
  pack.positionals.push_back({.name = "path", .description = "Where to write"});
  CommandSpec search{.name = "search", .description = "Search things"};
  // Makes the synopsis put the sub-command in brackets, as in "tool search [doctor]".
  search.subcommands_optional = true;
  search.subcommands.push_back({.name = "doctor", .description = "Diagnose"});
  root.subcommands.push_back(std::move(pack));
  root.subcommands.push_back(std::move(search));
  return root;
}

// Date and version sit inside a line, while the three section markers stand alone on theirs. The
// FILES section has no marker and must pass through untouched.
constexpr std::string_view kTemplate =
    ".TH TOOL 8 \"@DATE@\" \"tool @VERSION@\"\n"
    ".SH SYNOPSIS\n@SYNOPSIS@\n.SH OPTIONS\n@OPTIONS@\n.SH COMMANDS\n@COMMANDS@\n"
    ".SH FILES\nprose stays\n";

TEST(ManPage, GeneratedSectionsDocumentTheWholeTable) {
  auto page = RenderManPage(SmallTable(), {kTemplate, "1.2.3", "2026-08-01"});
  ASSERT_TRUE(page) << page.error().text();
  const std::string& s = *page;
  EXPECT_TRUE(s.starts_with(".TH TOOL 8 \"2026-08-01\" \"tool 1.2.3\"\n")) << s;
  EXPECT_TRUE(s.ends_with(".SH FILES\nprose stays\n")) << s;
  // Nothing in the table contains an at sign, so one found here can only be a marker left
  // unreplaced.
  EXPECT_EQ(s.find('@'), std::string::npos) << s;
  // Each fragment is roff inside a C++ literal, so every backslash is doubled: "\\-" is the two
  // characters \- on the page. Hyphens are escaped that way to print as plain minus signs that can
  // be copied, which turns keep-days into keep\-days.
  for (const char* part : {
           // synopsis: every level with its usage
           "\\fBtool\\fR [\\fB\\-v\\fR|\\fB\\-\\-version\\fR] [\\fB\\-h\\fR|\\fB\\-\\-help\\fR]\n",
           "\\fBtool pack\\fR [\\fIoptions\\fR] [\\fIpath\\fR]\n",
           "\\fBtool search\\fR [\\fBdoctor\\fR]\n",
           "\\fBtool search doctor\\fR\n",
           // options with their value and default, the help option
           ".TP\n\\fB\\-v\\fR, \\fB\\-\\-version\\fR\nPrint version and exit\n",
           ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nShow this help message",
           ".TP\n\\fB\\-\\-keep\\-days\\fR=\\fIN\\fR\nDays to keep (default: 0)\n",
           ".TP\n\\fIpath\\fR\nWhere to write\n",
           // a help text that starts with a dot stays text; the backslash prints
           ".PP\n\\&.Leading dot and a \\e backslash\n",
           ".SS \"search doctor\"\n",
           ".TP\n\\fBdoctor\\fR\nSub\\-command: Diagnose\n",
       }) {
    EXPECT_TRUE(core::Contains(s, part)) << "missing:\n" << part << "\nin:\n" << s;
  }
}

TEST(ManPage, EveryMarkerExactlyOnce) {
  // Each template is wrong in its COMMANDS marker alone, so the error must name that one and not
  // either of the two good ones.
  for (std::string_view bad : {
           ".SH A\n@SYNOPSIS@\n@OPTIONS@\n",                   // no @COMMANDS@
           "@SYNOPSIS@\n@OPTIONS@\n@COMMANDS@\n@COMMANDS@\n",  // twice
           "@SYNOPSIS@\n@OPTIONS@\n see @COMMANDS@ inline\n",  // not alone on its line
       }) {
    auto page = RenderManPage(SmallTable(), {bad, "1", "d"});
    ASSERT_FALSE(page) << bad;
    EXPECT_TRUE(core::Contains(page.error().text(), "@COMMANDS@")) << page.error().text();
  }
}

}  // namespace
}  // namespace docgen
