/*
 * Runs the generated completion script in a real bash and compares the candidates it offers with
 * what a small command table calls for. The fixture writes the script and two sample files into a
 * scratch directory. For each case a fresh bash sources the script, gets the typed words in the
 * variables bash itself would set, calls the completion function and prints the reply. Because the
 * shell's own behaviour is tested, the cases do not depend on how the script is written inside.
 */
#include "docgen/bash_completion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "host/process.h"

namespace docgen {
namespace {

using cli::CommandSpec;
using cli::OptionSpec;
using cli::ValueKind;

// A table just large enough for the rules under test: options with and without a value, a value
// that is a file, a nested command, and positionals of different kinds.
CommandSpec SmallTable() {
  CommandSpec root{.name = "oxa_ctl"};
  root.options.push_back(
      {.long_name = "version", .short_name = 'v', .kind = OptionSpec::Kind::kAction});
  CommandSpec pack{.name = "pack"};
  // count and name take a value that is not completed, out takes a file name, and dry sets no kind
  // and takes no value. The walk over the typed words has to tell these apart to know which word
  // is a positional.
  pack.options = {{.long_name = "count", .kind = OptionSpec::Kind::kInt},
                  {.long_name = "name", .short_name = 'n', .kind = OptionSpec::Kind::kText},
                  {.long_name = "out",
                   .short_name = 'o',
                   .kind = OptionSpec::Kind::kText,
                   .completes = ValueKind::kFile},
                  {.long_name = "dry"}};
  pack.positionals = {{.name = "path", .completes = ValueKind::kFile}};
  CommandSpec search{.name = "search", .subcommands_optional = true};
  search.options = {{.long_name = "prepare"}};
  search.subcommands.push_back({.name = "doctor"});
  CommandSpec svc{.name = "svc"};
  svc.positionals = {{.name = "service", .completes = ValueKind::kPlatformService}};
  CommandSpec add{.name = "add"};
  add.positionals = {{.name = "service", .completes = ValueKind::kOptionalService}};
  // The commands are copied into the root here, so they have to be complete before this line.
  root.subcommands = {pack, search, svc, add};
  return root;
}

class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/oxa-completion-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The temporary stream is closed at the end of the statement, so the script is fully on disk
    // before a bash sources it.
    std::ofstream(dir_ / "completion") << RenderBashCompletion(
        SmallTable(), {.platform_services = {"gateway-x", "manager-a", "manager-b"},
                       .optional_services = {"web-player"}});
    // Both names start with "o", and so do the prefixes typed in the file cases. The script itself
    // lies in the same directory as "completion" and would be offered for an empty prefix.
    for (const char* f : {"one.tar.gz", "other"}) std::ofstream(dir_ / f) << "";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The candidates bash offers for the words typed so far; the last word is
  // the one under the cursor. Plain bash: no bash-completion helpers loaded.
  std::vector<std::string> Complete(const std::vector<std::string>& typed) {
    std::string words = "oxa_ctl";
    // Quoting keeps an empty word as '' in the array. Unquoted it would vanish, and the word under
    // the cursor with it.
    for (const auto& w : typed) words += " " + core::SingleQuote(w);
    // Word 0 is oxa_ctl, so the number of typed words is the index of the last one: for svc and
    // man, COMP_CWORD is 2. The reply is sorted to make the order predictable, and the length
    // check avoids the blank line printf would print for an empty array.
    std::string script =
        "source completion\nCOMP_WORDS=(" + words +
        ")\nCOMP_CWORD=" + std::to_string(typed.size()) +
        "\n_oxa_ctl\nif ((${#COMPREPLY[@]})); then printf '%s\\n' \"${COMPREPLY[@]}\" | sort; fi\n";
    auto r =
        host::Run({.argv = {"bash", "--norc", "--noprofile", "-c", script}, .cwd = dir_.string()});
    // A fatal assertion cannot be used in a function that returns a value, hence the check and the
    // early return.
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    // An exit status of 0 is not enough: bash can complain, for instance about an unknown command,
    // and still carry on.
    EXPECT_EQ(r->err, "");
    return core::Lines(r->out);
  }

  std::filesystem::path dir_;
};

TEST_F(BashCompletion, FollowsTheCommandTable) {
  using W = std::vector<std::string>;
  struct Case {
    W typed;
    W want;
  } cases[] = {
      {{""}, {"add", "pack", "search", "svc"}},
      {{"s"}, {"search", "svc"}},
      {{"-"}, {"--help", "--version"}},
      // a level's options include its parents'
      {{"pack", "--"}, {"--count", "--dry", "--help", "--name", "--out", "--version"}},
      {{"search", "doctor", "--"}, {"--help", "--prepare", "--version"}},
      // the value of an option is not completed, and is skipped when walking
      {{"pack", "--count", ""}, {}},
      {{"pack", "-n", ""}, {}},
      {{"pack", "-n", "x", "o"}, {"one.tar.gz", "other"}},
      {{"pack", "--count", "3", "--d"}, {"--dry"}},
      // ... unless it names a file
      {{"pack", "--out", "o"}, {"one.tar.gz", "other"}},
      {{"pack", "-o", "o"}, {"one.tar.gz", "other"}},
      {{"pack", "--out", "x", "o"}, {"one.tar.gz", "other"}},
      {{"pack", "--dry", "on"}, {"one.tar.gz"}},
      // only the first positional word is a file; after "--" words are positional
      {{"pack", "one.tar.gz", ""}, {}},
      {{"pack", "--", "--"}, {}},
      {{"search", ""}, {"doctor"}},
      {{"search", "doctor", ""}, {}},
      {{"svc", "man"}, {"manager-a", "manager-b"}},
      {{"svc", ""}, {"gateway-x", "manager-a", "manager-b"}},
      {{"svc", "manager-a", ""}, {}},
      {{"add", ""}, {"web-player"}},
      // a word that is no command is a positional of the top level: nothing more
      {{"frob", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Complete(c.typed), c.want) << ::testing::PrintToString(c.typed);
  }
}

}  // namespace
}  // namespace docgen
