/*
 * Checks three pure text functions on literal command output and file text, so no locale has to be
 * installed. The first two read what a locale listing and a settings dump say, the third edits a
 * list of locales to generate.
 */
#include "setup/locale_text.h"

#include <gtest/gtest.h>

#include <string>

namespace setup {
namespace {

// Letter case, an encoding suffix, surrounding blanks and carriage returns must not change the
// verdict.
TEST(LocaleText, UsableLocaleIsAnythingButCAndPosix) {
  struct Case {
    std::string out;
    bool want;
  } cases[] = {
      {"C\nC.utf8\nPOSIX\n", false},
      {"c\nc.UTF-8\n  posix \n\n", false},
      {"", false},
      {"C\nC.utf8\nde_DE.utf8\nPOSIX\n", true},
      {" en_US.UTF-8\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasUsableLocale(c.out), c.want) << c.out;
}

// The first LANG line wins, quotes and blanks around the value are dropped, and LANGUAGE must not
// be taken for LANG.
TEST(LocaleText, DefaultLangFromLocaleOutput) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"LANG=en_US.UTF-8\nLANGUAGE=\nLC_CTYPE=\"en_US.UTF-8\"\n", "en_US.UTF-8"},
      {"LANGUAGE=de\n  LANG=\"de_DE.UTF-8\"  \nLANG=fr_FR\n", "de_DE.UTF-8"},
      {"LANG='C.UTF-8'\n", "C.UTF-8"},
      {"LANG=\nLC_ALL=\n", ""},
      {"LC_ALL=C\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultLangFromLocaleOutput(c.out), c.want) << c.out;
}

TEST(LocaleText, UncommentsOnlyTheStockEnUsUtf8Line) {
  EXPECT_EQ(UncommentEnUs("# en_US ISO-8859-1\n# en_US.ISO-8859-15 ISO-8859-15\n"
                          "# en_US.UTF-8 UTF-8\n# en_ZA ISO-8859-1\n"),
            "# en_US ISO-8859-1\n# en_US.ISO-8859-15 ISO-8859-15\n"
            "en_US.UTF-8 UTF-8\n# en_ZA ISO-8859-1\n");
  // Without the blank after the hash the line is not the stock one and stays as it is.
  EXPECT_EQ(UncommentEnUs("#en_US.UTF-8 UTF-8\n"), "#en_US.UTF-8 UTF-8\n");
  EXPECT_EQ(UncommentEnUs("en_US.UTF-8 UTF-8\n"), "en_US.UTF-8 UTF-8\n");
}

}  // namespace
}  // namespace setup
