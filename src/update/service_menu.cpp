#include "update/service_menu.h"

#include <fmt/format.h>

#include <charconv>

#include "core/text.h"

namespace update {

std::string renderServiceMenu(const std::vector<MenuEntry>& entries) {
  std::string out = "\nAvailable optional services:\n";
  for (size_t i = 0; i < entries.size(); ++i)
    out += fmt::format("  {}) {}{}\n", i + 1, entries[i].name,
                       entries[i].installed ? " [installed]" : "");
  out += "  0) Cancel\n";
  out += "\nSelect service to install [0]: ";
  return out;
}

core::Result<std::optional<size_t>> parseSelection(std::string_view answer, size_t count) {
  std::string_view a = core::Trim(answer);
  if (a.empty() || a == "0") return std::nullopt;
  // A decimal integer with an optional sign; anything else, or a number out
  // of range, is an invalid choice rather than a cancel.
  std::string_view digits = a;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  unsigned long long n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  bool whole = !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size();
  if (whole && !negative && n >= 1 && n <= count) return static_cast<size_t>(n);
  return core::Failf("invalid selection: {}", a);
}

}  // namespace update
