// The add-service menu as text, and the operator's answer to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace update {

struct MenuEntry {
  std::string name;
  bool installed = false;
};

// The numbered list, the cancel line and the question, as written to the console.
std::string renderServiceMenu(const std::vector<MenuEntry>& entries);

// nullopt: the operator cancelled (empty answer or "0"). Otherwise the chosen
// 1-based position, or "invalid selection: ANSWER" for anything else.
core::Result<std::optional<size_t>> parseSelection(std::string_view answer, size_t count);

}  // namespace update
