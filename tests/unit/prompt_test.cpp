/*
 * Feeds scripted answers to the console prompts through the process's real standard input and
 * checks both the returned value and the exact text shown on standard error. A Terminal redirects
 * the two descriptors when it is built and restores them when it goes, so one must end before the
 * next begins, which is why several tests use inner blocks. End of input counts as no, as an empty
 * answer or as cancel, depending on the prompt.
 */
#include "console/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "test_support.h"

namespace console {
namespace {

using test_support::Count;

// Standard input reads `input` from a pipe (then end of input) and standard
// error goes into a temporary file, for the lifetime of the object.
class Terminal {
 public:
  explicit Terminal(const std::string& input) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    // All input is written before anyone reads, so it must fit into the pipe or the write would
    // block forever. A Linux pipe normally holds 65536 bytes, too few for the 70000 character
    // lines used below.
    if (input.size() > 60000) ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    for (size_t off = 0; off < input.size();) {
      ssize_t n = ::write(p[1], input.data() + off, input.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
    // Keeps a duplicate of the original descriptor, since dup2 closes the one it replaces.
    saved_in_ = ::dup(STDIN_FILENO);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);

    char name[] = "/tmp/oxa-prompt-test-XXXXXX";
    // The name is removed right after this, and the file lives on through its descriptor, so
    // nothing is left behind even if a test aborts.
    err_file_ = ::mkstemp(name);
    ::unlink(name);
    saved_err_ = ::dup(STDERR_FILENO);
    ::dup2(err_file_, STDERR_FILENO);
  }
  ~Terminal() {
    ::dup2(saved_in_, STDIN_FILENO);
    ::close(saved_in_);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_err_);
    ::close(err_file_);
  }
  std::string Shown() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    // pread leaves the file position alone. Standard error shares that position, so a plain read
    // or seek here would disturb where the next prompt is written.
    while ((n = ::pread(err_file_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int saved_in_ = -1, saved_err_ = -1, err_file_ = -1;
};

TEST(AskYesNo, OnlyYAndYesInAnyCaseMeanYes) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {
      {"y\n", true},        {"Y\n", true},       {"yes\n", true}, {"YES\n", true},
      {" YES \n", true},    {"\tyEs\r\n", true}, {"y", true},     {"ye\n", false},
      {"n\n", false},       {"\n", false},       {"", false},     {"yes please\n", false},
      {"no\nyes\n", false},
  };
  for (const auto& c : cases) {
    for (auto* ask : {&askYesNo, &confirm}) {
      // Each call gets a new Terminal because the first function has already consumed the input.
      Terminal t(c.input);
      EXPECT_EQ((*ask)("Restart the service?"), c.want) << core::Quote(c.input);
      EXPECT_EQ(t.Shown(), "Restart the service? [y/N]: ");
    }
  }
}

TEST(PromptLine, ShowsThePromptAndReturnsTheTrimmedLine) {
  {
    Terminal t("  elastic.local \r\nsecond\n");
    // Reading must stop at the newline and leave the rest unread, or "second" would be lost to the
    // next prompt.
    EXPECT_EQ(promptLine("Host: "), "elastic.local");
    EXPECT_EQ(promptLine("Next: "), "second") << "typed-ahead lines wait for the next prompt";
    EXPECT_EQ(promptLine("More: "), "") << "end of input";
    EXPECT_EQ(t.Shown(), "Host: Next: More: ");
  }
  {
    Terminal t("last line without newline");
    EXPECT_EQ(promptLine(""), "last line without newline");
  }
  {
    Terminal t(std::string(70000, 'x') + "\n");
    EXPECT_EQ(promptLine(""), "") << "an over-long line counts as end of input";
  }
}

TEST(PromptChoice, MenuLayout) {
  Terminal t("1\n");
  auto r = promptChoice("Where is Elasticsearch running?", {"On this host", "On another host"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(t.Shown(),
            "\nWhere is Elasticsearch running?\n  1) On this host\n  2) On another host\n"
            "  0) Cancel\nChoice [0]: ");
}

// Three bad answers end in an error, and a valid fourth line no longer helps. "0" and an empty
// line cancel without a warning, but "00" is rejected and counts as a bad answer. A leading plus
// sign is accepted, while "+" alone and "1.0" are not.
TEST(PromptChoice, AnswersAndRetries) {
  struct Case {
    std::string input;
    int want;  // -1: the error
    int warnings;
  } cases[] = {
      {"3\n", 3, 0},
      {"+2\n", 2, 0},
      {" 1 \n", 1, 0},
      {"\n", 0, 0},
      {"", 0, 0},
      {"0\n", 0, 0},
      {"4\n2\n", 2, 1},
      {"-1\nabc\n1\n", 1, 2},
      {"00\n\n", 0, 1},
      {"4\n-1\nabc\n1\n", -1, 3},
      {"99999999999999999999\n+\n1.0\n", -1, 3},
      {"4\n", 0, 1},  // then end of input cancels
  };
  for (const auto& c : cases) {
    Terminal t(c.input);
    auto r = promptChoice("Pick", {"a", "b", "c"});
    if (c.want < 0) {
      ASSERT_FALSE(r) << core::Quote(c.input);
      EXPECT_EQ(r.error().text(), "no valid selection made");
    } else {
      ASSERT_TRUE(r) << core::Quote(c.input) << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << core::Quote(c.input);
    }
    auto shown = t.Shown();
    EXPECT_EQ(Count(shown, "[WARN]"), static_cast<size_t>(c.warnings)) << core::Quote(c.input);
    // Every warning leads to one more prompt except the third: one warning means two prompts, and
    // three warnings still mean three.
    EXPECT_EQ(Count(shown, "Choice [0]: "), static_cast<size_t>(std::min(c.warnings + 1, 3)))
        << core::Quote(c.input);
  }
}

TEST(PromptChoice, WarningNamesTheAnswer) {
  Terminal t("abc\n");
  // Succeeds although the answer is invalid, because the end of input that follows it cancels the
  // menu.
  ASSERT_TRUE(promptChoice("Pick", {"a"}));
  EXPECT_NE(t.Shown().find("Invalid selection: abc\n"), std::string::npos) << t.Shown();
}

TEST(PromptPassword, FromAPipeReadsTheFirstLineTrimmed) {
  {
    Terminal t("  s3cret pass \nsecond\n");
    auto r = promptPassword("Password: ");
    ASSERT_TRUE(r) << r.error().text();
    // Outer blanks are trimmed, but the one inside the password stays.
    EXPECT_EQ(*r, "s3cret pass");
    EXPECT_EQ(t.Shown(), "Password: ") << "nothing echoed, no newline off a terminal";
  }
  {
    Terminal t("");
    auto r = promptPassword("Password: ");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "");
  }
  {
    Terminal t(std::string(70000, 'p') + "\n");
    auto r = promptPassword("Password: ");
    // promptLine returns an empty string for the same over-long line, but here that could pass for
    // a deliberately empty password.
    ASSERT_FALSE(r) << "an unreadable line is an error here, not an empty password";
  }
}

}  // namespace
}  // namespace console
