/*
 * Merges several errors into one text; their kinds and causes are dropped.
 */
#include "core/error.h"

namespace core {

Error Join(const std::vector<Error>& errors) {
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error(std::move(text));
}

}  // namespace core
