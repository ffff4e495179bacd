// The data rows of each table in a plain-SQL dump, counted as the dump
// streams past: each `COPY name (...) FROM stdin;` block's lines up to `\.`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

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

  TableRows rows_;
  std::string partial_;               // the start of a line a piece ended in
  std::optional<std::string> table_;  // inside this table's COPY block
  bool partial_is_row_ = false;
};

// The table of a `COPY … FROM stdin;` line, as written; empty when the line
// is none.
std::string CopyTarget(std::string_view line);

// A dump's qualified name taken apart and put back as SQL that names the
// same table and nothing else; an error for anything that is not exactly
// SCHEMA.TABLE of plain or double-quoted identifiers.
struct QualifiedName {
  std::string schema, table;
};
core::Result<QualifiedName> ParseQualifiedName(std::string_view name);
std::string QuoteIdent(std::string_view ident);

}  // namespace backup
