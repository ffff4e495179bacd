// Readings of the locale tools' output and the edit of /etc/locale.gen. Pure.
#pragma once

#include <string>
#include <string_view>

namespace setup {

// `locale -a` lists a locale other than C, C.UTF-8 and POSIX.
bool HasUsableLocale(std::string_view locale_a_output);

// LANG's value from plain `locale` output, quotes stripped; empty if absent.
std::string DefaultLangFromLocaleOutput(std::string_view locale_output);

// Uncomments the en_US.UTF-8 entry of locale.gen as Debian ships it.
std::string UncommentEnUs(std::string_view locale_gen);

}  // namespace setup
