/*
 * Parses locale tool output line by line and edits locale.gen text by plain substring replacement.
 */
#include "setup/locale_text.h"

#include "core/text.h"

namespace setup {

bool HasUsableLocale(std::string_view locale_a_output) {
  for (const auto& line : core::SplitKeep(locale_a_output, '\n')) {
    auto up = core::ToUpper(core::Trim(line));
    // Upper-casing first lets "C.utf8" match C.UTF8, so a host listing only C, C.utf8 and POSIX
    // gives false.
    if (!up.empty() && up != "C" && up != "C.UTF-8" && up != "C.UTF8" && up != "POSIX") return true;
  }
  return false;
}

std::string DefaultLangFromLocaleOutput(std::string_view locale_output) {
  for (const auto& line : core::SplitKeep(locale_output, '\n')) {
    auto t = core::Trim(line);
    if (t.starts_with("LANG=")) return std::string(core::TrimChars(t.substr(5), "\"'"));
  }
  return {};
}

std::string UncommentEnUs(std::string_view locale_gen) {
  return core::ReplaceAll(std::string(locale_gen), "# en_US.UTF-8 UTF-8", "en_US.UTF-8 UTF-8");
}

}  // namespace setup
