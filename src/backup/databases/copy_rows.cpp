/*
 * Counts the rows of the COPY blocks in a plain SQL dump that arrives in arbitrary pieces. Feed
 * cuts the pieces into lines and Line handles them one at a time: inside a block a line is a row
 * or the end marker, outside it is a COPY header or SQL for Lex. The quote state, the pointer to
 * the open block's count and the start of an unfinished line survive between calls, so pieces must
 * arrive in stream order. A last line without a newline stays uncounted.
 */
#include "backup/databases/copy_rows.h"

#include <optional>

namespace backup {
namespace {

// Far beyond a COPY line of the widest table PostgreSQL allows.
constexpr size_t kLongestLine = 1 << 20;

// Upper case is left out because PostgreSQL folds unquoted names to lower case, so a dump quotes
// such names. Bytes from 0x80 up admit UTF-8 letters.
bool PlainStart(char c) {
  return (c >= 'a' && c <= 'z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool PlainRest(char c) {
  return PlainStart(c) || (c >= '0' && c <= '9') || c == '$';
}

// One identifier at the front of `s`, unquoted; consumed from `s`.
std::optional<std::string> TakeIdent(std::string_view& s) {
  std::string out;
  // Every failing return leaves `s` as it was; the prefix goes only on success. `"a""b".c` yields
  // a"b and leaves `.c`.
  if (s.empty()) return std::nullopt;
  if (s[0] == '"') {
    size_t i = 1;
    for (;;) {
      if (i >= s.size()) return std::nullopt;
      if (s[i] == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          out += '"';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      if (s[i] == '\0') return std::nullopt;
      out += s[i++];
    }
    if (out.empty()) return std::nullopt;
    s.remove_prefix(i);
    return out;
  }
  if (!PlainStart(s[0])) return std::nullopt;
  size_t i = 0;
  while (i < s.size() && PlainRest(s[i])) out += s[i++];
  s.remove_prefix(i);
  return out;
}

// The length of the qualified name at the front of `s`, or 0.
size_t QualifiedLength(std::string_view s) {
  std::string_view rest = s;
  if (!TakeIdent(rest)) return 0;
  if (rest.empty() || rest[0] != '.') return 0;
  rest.remove_prefix(1);
  if (!TakeIdent(rest)) return 0;
  // For `public.items (id)` this is 12, with any quotes in the name counted too.
  return s.size() - rest.size();
}

}  // namespace

std::string CopyTarget(std::string_view line) {
  constexpr std::string_view kStart = "COPY ", kEnd = " FROM stdin;";
  if (!line.starts_with(kStart) || !line.ends_with(kEnd)) return "";
  std::string_view rest = line.substr(kStart.size());
  size_t n = QualifiedLength(rest);
  if (n == 0) return "";
  std::string_view after = rest.substr(n);
  // Either nothing or a column list between the name and FROM.
  if (after != kEnd && !after.starts_with(" (")) return "";
  return std::string(rest.substr(0, n));
}

void CopyRowCounter::Lex(std::string_view line) {
  size_t i = 0;
  auto ident_char = [](char c) { return PlainRest(c) || (c >= 'A' && c <= 'Z'); };
  while (i < line.size()) {
    char c = line[i];
    switch (quote_) {
      case Quote::kNone:
        if (c == '-' && i + 1 < line.size() && line[i + 1] == '-') return;  // to the line's end
        if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
          quote_ = Quote::kComment;
          comment_depth_ = 1;
          i += 2;
          continue;
        }
        if (c == '\'') {
          // Backslashes escape only in E'...' strings, and the E must stand alone: in `SOME'x'` it
          // ends a longer word.
          bool e = i > 0 && (line[i - 1] == 'E' || line[i - 1] == 'e') &&
                   (i < 2 || !ident_char(line[i - 2]));
          quote_ = e ? Quote::kEscapeString : Quote::kString;
        } else if (c == '"') {
          quote_ = Quote::kIdent;
        } else if (c == '$' && (i == 0 || !ident_char(line[i - 1]))) {
          // `$1` is a parameter, so a digit stops the search for a tag; `$$` gives the empty tag.
          // The loop tests for '$' itself because ident_char accepts it.
          size_t j = i + 1;
          if (j < line.size() && !(line[j] >= '0' && line[j] <= '9'))
            while (j < line.size() && line[j] != '$' && ident_char(line[j])) ++j;
          if (j < line.size() && line[j] == '$') {
            dollar_tag_ = std::string(line.substr(i, j + 1 - i));
            quote_ = Quote::kDollar;
            i = j + 1;
            continue;
          }
        }
        ++i;
        break;
      case Quote::kString:
      case Quote::kEscapeString:
        if (c == '\\' && quote_ == Quote::kEscapeString) {
          i += 2;
          continue;
        }
        if (c == '\'') {
          // Skipped as a pair: closing and reopening would turn an E string into a plain one, and
          // a later \' would then end it too early.
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            i += 2;
            continue;
          }
          quote_ = Quote::kNone;
        }
        ++i;
        break;
      case Quote::kIdent:
        if (c == '"') quote_ = Quote::kNone;  // a doubled quote reopens at once
        ++i;
        break;
      case Quote::kDollar:
        if (line.substr(i).starts_with(dollar_tag_)) {
          quote_ = Quote::kNone;
          i += dollar_tag_.size();
          continue;
        }
        ++i;
        break;
      case Quote::kComment:
        if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
          if (--comment_depth_ == 0) quote_ = Quote::kNone;
          i += 2;
          continue;
        }
        if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
          ++comment_depth_;
          i += 2;
          continue;
        }
        ++i;
        break;
    }
  }
}

void CopyRowCounter::Line(std::string_view line) {
  // Tested before any lexing: quotes in row data mean nothing, and a row that reads like a COPY
  // line is still a row.
  if (table_) {
    if (line == "\\.")
      table_ = nullptr;
    else
      ++*table_;
    return;
  }
  if (quote_ == Quote::kNone && line.starts_with("COPY ")) {
    auto target = CopyTarget(line);
    if (!target.empty()) {
      // Map nodes stay put when other tables are added, so the pointer holds. A table met again
      // goes on from its earlier count, and one without rows is listed with 0.
      table_ = &rows_.try_emplace(std::move(target), 0).first->second;
      return;
    }
  }
  Lex(line);
}

void CopyRowCounter::Feed(std::string_view data) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      // Rows need no copy: only whether one began. Other lines are kept
      // whole, bounded to what a COPY line or the end marker can be.
      if (table_) {
        // Two bytes are enough to tell a row from `\.`, however long the row is. For "12345" cut
        // after "123", "12" is kept and the row is counted once its newline arrives.
        if (partial_.size() < 2) partial_.append(data.substr(0, 2 - partial_.size()));
        partial_is_row_ = true;
      } else if (partial_.size() < kLongestLine) {
        partial_.append(data);
      }
      return;
    }
    std::string_view piece = data.substr(0, nl);
    if (partial_.empty() && !partial_is_row_) {
      Line(piece);
    } else {
      if (table_) {
        // Only the first two bytes decide between a row and the end marker.
        std::string head = partial_;
        if (head.size() < 2) head.append(piece.substr(0, 2 - head.size()));
        bool longer = partial_.size() + piece.size() > 2;
        Line(longer ? std::string_view("x") : std::string_view(head));
      } else {
        partial_.append(piece);
        Line(partial_);
      }
      partial_.clear();
      partial_is_row_ = false;
    }
    data.remove_prefix(nl + 1);
  }
}

}  // namespace backup
