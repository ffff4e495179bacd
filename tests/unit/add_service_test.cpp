/*
 * Covers the optional-service menu at three points: the text it prints, how the typed answer
 * becomes a choice, and the command that shows it. The first two are plain functions tested on
 * literal values, so no terminal is involved. The last test loads a small catalogue from YAML,
 * hands it to the command and expects an error before any question is put.
 */
#include "update/add_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/service_menu.h"

namespace update {
namespace {

TEST(ServiceMenu, NumbersTheServicesAndMarksInstalledOnes) {
  EXPECT_EQ(renderServiceMenu({{"oxa-web-player", false}, {"manager-balo-oxa-vod-vidu", true}}),
            "\nAvailable optional services:\n"
            "  1) oxa-web-player\n"
            "  2) manager-balo-oxa-vod-vidu [installed]\n"
            "  0) Cancel\n"
            "\nSelect service to install [0]: ");
}

TEST(ServiceMenu, ParseSelection) {
  struct Case {
    std::string answer;
    size_t count;
    std::optional<size_t> chosen;  // nullopt with empty error: cancelled
    std::string error;
  };
  // The choice is one-based and limited by count: with 2 services "2" is accepted and "3" refused.
  // Just a bare "0" or a blank answer cancels; "00" and "-0" are errors. The last value is 2^64 +
  // 1, which would wrap to a valid 1 in 64-bit arithmetic.
  const std::vector<Case> cases = {
      {"", 2, std::nullopt, ""},
      {" \t ", 2, std::nullopt, ""},
      {"0", 2, std::nullopt, ""},
      {"  0  ", 2, std::nullopt, ""},
      {"1", 2, 1, ""},
      {" 2\r", 2, 2, ""},
      {"+1", 2, 1, ""},
      {"01", 2, 1, ""},
      {"3", 2, std::nullopt, "invalid selection: 3"},
      {"-1", 2, std::nullopt, "invalid selection: -1"},
      {"-0", 2, std::nullopt, "invalid selection: -0"},
      {"00", 2, std::nullopt, "invalid selection: 00"},
      {" abc ", 2, std::nullopt, "invalid selection: abc"},
      {"1abc", 2, std::nullopt, "invalid selection: 1abc"},
      {"1.0", 2, std::nullopt, "invalid selection: 1.0"},
      {"+", 2, std::nullopt, "invalid selection: +"},
      {"++1", 2, std::nullopt, "invalid selection: ++1"},
      {"1 2", 2, std::nullopt, "invalid selection: 1 2"},
      {"99999999999999999999999", 2, std::nullopt, "invalid selection: 99999999999999999999999"},
      {"18446744073709551617", 2, std::nullopt, "invalid selection: 18446744073709551617"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("answer " + c.answer);
    auto r = parseSelection(c.answer, c.count);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.chosen);
  }
}

// The one service listed has visible set to false, so the menu would be empty; selectService must
// fail instead of waiting for input.
TEST(AddService, MenuWithoutVisibleServicesFailsBeforeAsking) {
  auto tm = catalog::NewOxaManager(R"yaml(oxa_optional_services:
  - name: "manager-balo-oxa-vod-vidu"
    unit: "manager-balo-oxa-vod-vidu.service"
    order: 1
    visible: false
    needs_tokens: true
)yaml");
  ASSERT_TRUE(tm) << tm.error().text();
  AddServiceCommand cmd;
  cmd.SetOxaManager(**tm);
  auto r = cmd.selectService();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no optional services available for installation");
}

}  // namespace
}  // namespace update
