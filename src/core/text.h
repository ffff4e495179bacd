// Text helpers shared by every module: trimming, splitting and the renderings
// of the message verbs (%q, %v of a list, durations, %.200s, %.1f).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// ASCII white space plus the Unicode spaces operators can paste in.
std::string_view Trim(std::string_view s);
std::string_view TrimBlanks(std::string_view s);  // spaces and tabs only
std::string_view TrimChars(std::string_view s, std::string_view chars);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);

// Splits at every '\n'; a trailing newline yields an empty last element.
std::vector<std::string> SplitKeep(std::string_view s, char sep = '\n');
// Lines without their '\n' (and without a '\r' before it); no empty last line.
std::vector<std::string> Lines(std::string_view s);
// Fields separated by runs of blanks/tabs.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

// Go-style %q: double quotes, with \", \\, \n, \t, \r and \xNN escapes.
std::string Quote(std::string_view s);
// %v of a list: "[a b c]".
std::string ListV(const std::vector<std::string>& items);
// "1m0s", "5m0s", "15s", "1.5s", "200ms".
std::string FormatDuration(std::chrono::milliseconds d);
// %.200s: at most the first n bytes.
std::string_view Truncate(std::string_view s, size_t n);
// %.1f
std::string OneDecimal(double v);
// Byte counts as operators read them in log lines: one decimal in the largest
// of KB, MB and GB (units of 1024) that keeps the number at 1 or more
// ("512.0 KB", "1.5 MB", "2.0 GB").
std::string SizeText(uint64_t bytes);
// A word the shell reads back as exactly `s`.
std::string ShellQuote(std::string_view s);
// Always in single quotes, each inner ' as '\''.
std::string SingleQuote(std::string_view s);
// The UTF-8 byte-order mark some editors put at the start of a file.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// `s` without a leading byte-order mark; the mark goes to `*bom` (empty if none).
std::string_view SplitBom(std::string_view s, std::string_view* bom);
// Length of the well-formed UTF-8 sequence starting at s[i] (a non-ASCII
// lead byte), or 0: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t Utf8SequenceAt(std::string_view s, size_t i);
// Well-formed UTF-8: no stray continuation bytes, overlong forms or surrogates.
bool ValidUtf8(std::string_view s);
// Edit distance used by the command parser's suggestion.
size_t Levenshtein(std::string_view a, std::string_view b);

}  // namespace core
