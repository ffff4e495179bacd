// The data rows of each table in a plain-SQL dump, counted as the dump
// streams past: each `COPY name (...) FROM stdin;` block's lines up to `\.`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace backup {

// Table name as the dump writes it (`public.items`, `public."My Table"`) to
// its row count.
using TableRows = std::map<std::string, uint64_t>;

class CopyRowCounter {
 public:
  // Any piece of the stream; lines may span pieces.
  void Feed(std::string_view data);
  const TableRows& Rows() const { return rows_; }

 private:
  void Line(std::string_view line);
  // Follows quotes and comments across a line of SQL, so that text inside a
  // string, a function body or a comment never reads as a COPY line.
  void Lex(std::string_view line);

  enum class Quote { kNone, kString, kEscapeString, kIdent, kDollar, kComment };
  Quote quote_ = Quote::kNone;
  std::string dollar_tag_;  // the `$tag$` a dollar-quoted body ends with
  int comment_depth_ = 0;   // block comments nest

  TableRows rows_;
  std::string partial_;        // the start of a line a piece ended in
  uint64_t* table_ = nullptr;  // inside this table's COPY block: its count
  bool partial_is_row_ = false;
};

// The table of a `COPY … FROM stdin;` line, as written; empty when the line
// is none.
std::string CopyTarget(std::string_view line);

}  // namespace backup
