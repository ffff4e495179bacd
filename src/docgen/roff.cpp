#include "docgen/roff.h"

namespace docgen {

std::string RoffText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        // A plain '-' may be typeset as a hyphen, which breaks copy and paste of options.
        out += "\\-";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RoffArg(std::string_view text) {
  std::string out = "\"";
  for (char c : RoffText(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace docgen
