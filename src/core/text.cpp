/*
 * Stateless string helpers that work on bytes and look at UTF-8 mainly when trimming, quoting and
 * validating. Quoting and validation share one check of multi-byte sequences, while trimming
 * compares against a fixed table of encoded spaces. The trimming, truncating and byte-order-mark
 * functions return views into the caller's buffer, which must outlive the result; splitting,
 * joining and rendering return strings of their own.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace core {
namespace {

// Length of a white-space code point at s[i], 0 if none.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto rest = s.substr(i);
  // NBSP, NEL, Ogham space, the U+2000 block spaces, line/para separators, U+3000.
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\xc2\xa0",     "\xc2\x85",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto sp : kUnicodeSpaces)
    if (rest.starts_with(sp)) return sp.size();
  return 0;
}

}  // namespace

size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = at(0);
  // 80 to BF only continue a sequence, and C0, C1 and F5 to FF never occur in UTF-8, so they get
  // 0, as does ASCII.
  size_t len = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
  // Has to precede the loop: it keeps at(k) inside s when the text ends in the middle of a
  // sequence.
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  unsigned char second = at(1);
  if (c == 0xE0 && second < 0xA0) return 0;   // overlong
  if (c == 0xED && second >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && second < 0x90) return 0;   // overlong
  if (c == 0xF4 && second >= 0x90) return 0;  // past U+10FFFF
  return len;
}

std::string_view Trim(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  s.remove_prefix(i);
  // Walk back: find the last position not inside trailing white space.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    // Step back to the start of the code point.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = SpaceAt(s, start);
    // The space must end exactly at `end`. In the bytes 20 80 the walk steps back over the stray
    // 80 to the space, but start + 1 falls short of `end`, so trimming stops and the 80 is kept.
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view TrimBlanks(std::string_view s) {
  return TrimChars(s, " \t");
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and a plain char above 0x7f may be negative.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.starts_with(p);
}
bool EndsWith(std::string_view s, std::string_view p) {
  return s.ends_with(p);
}
bool Contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

// n separators give n + 1 elements: an empty s yields one empty string, and "a,,b" split at ','
// yields "a", "" and "b".
std::vector<std::string> SplitKeep(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    auto pos = s.find('\n', start);
    // A last line without '\n' ends at the end of s; start then becomes s.size() + 1, which stops
    // the loop.
    if (pos == std::string_view::npos) pos = s.size();
    auto line = s.substr(start, pos - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    start = pos + 1;
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing white space leaves i equal to b, which must not add an empty field.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop below would never run out of matches.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Resuming after the inserted text keeps a `to` that contains `from` from being replaced
    // again: "a" to "aa" turns "aba" into "aabaa".
    pos += to.size();
  }
  return s;
}

std::string Quote(std::string_view s) {
  std::string r = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        r += "\\\"";
        // Here `continue` moves the for loop to its next byte, past the checks below the switch.
        continue;
      case '\\':
        r += "\\\\";
        continue;
      case '\n':
        r += "\\n";
        continue;
      case '\t':
        r += "\\t";
        continue;
      case '\r':
        r += "\\r";
        continue;
      case '\a':
        r += "\\a";
        continue;
      case '\b':
        r += "\\b";
        continue;
      case '\f':
        r += "\\f";
        continue;
      case '\v':
        r += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      r += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      r += static_cast<char>(c);
    } else if (size_t len = Utf8SequenceAt(s, i); len == 0) {
      r += fmt::format("\\x{:02x}", c);  // not UTF-8: show the byte
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 controls are as invisible as C0 ones.
      r += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      i += 1;
    } else {
      r.append(s.substr(i, len));
      i += len - 1;
    }
  }
  r += '"';
  return r;
}

std::string ListV(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}

std::string FormatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + fmt::format("{}ms", ms);
  // Example: 3725050 ms gives h = 1, m = 62 % 60 = 2, s = 3725 % 60 = 5 and frac = 50, which
  // prints as 1h2m5.05s.
  auto h = ms / 3600000;
  auto m = (ms / 60000) % 60;
  auto s = (ms / 1000) % 60;
  auto frac = ms % 1000;
  std::string secs = fmt::format("{}", s);
  if (frac) {
    // Padding to three digits keeps the place value: 50 ms becomes "050", then "05". Unpadded it
    // would shrink to "5" and read as half a second.
    auto f = fmt::format("{:03}", frac);
    while (f.ends_with('0')) f.pop_back();
    secs += "." + f;
  }
  // Below the largest unit shown, zero units are printed too: 3600000 ms is 1h0m0s.
  if (h) return sign + fmt::format("{}h{}m{}s", h, m, secs);
  if (m) return sign + fmt::format("{}m{}s", m, secs);
  return sign + secs + "s";
}

std::string_view Truncate(std::string_view s, size_t n) {
  return s.substr(0, std::min(n, s.size()));
}

std::string OneDecimal(double v) {
  return fmt::format("{:.1f}", v);
}

std::string SizeText(uint64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  double b = static_cast<double>(bytes);
  if (b >= kGiB) return OneDecimal(b / kGiB) + " GB";
  if (b >= kMiB) return OneDecimal(b / kMiB) + " MB";
  // Everything under 1 MB ends here, even below 1 KB: 0 bytes reads "0.0 KB" and 100 bytes "0.1
  // KB".
  return OneDecimal(b / kKiB) + " KB";
}

std::string SingleQuote(std::string_view s) {
  std::string r = "'";
  for (char c : s) {
    // A shell has no escape inside single quotes, so the quoting is closed, an escaped ' added and
    // the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  r += "'";
  return r;
}

std::string ShellQuote(std::string_view s) {
  // An empty s must be quoted, since a bare empty word would vanish from the command line.
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
      }))
    return std::string(s);
  return SingleQuote(s);
}

// `bom` must not be null. Both views point into s and together cover it, so writing them in turn
// restores the original bytes.
std::string_view SplitBom(std::string_view s, std::string_view* bom) {
  *bom = s.starts_with(kUtf8Bom) ? s.substr(0, kUtf8Bom.size()) : s.substr(0, 0);
  return s.substr(bom->size());
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII is handled first because Utf8SequenceAt returns 0 for it, which would count as
    // malformed.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = Utf8SequenceAt(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t Levenshtein(std::string_view a, std::string_view b) {
  // Two rows of the edit table suffice: prev[j] is the distance from the first i - 1 bytes of a to
  // the first j bytes of b. For "ab" and "b" the rows are 0 1, then 1 1, then 2 1, so the distance
  // is 1.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap prev holds the newest row, which is why the result is read from it. With an
    // empty a it is still the initial row, giving b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace core
