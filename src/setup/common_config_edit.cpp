#include "setup/common_config_edit.h"

#include <re2/re2.h>

#include <optional>
#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "core/yaml_reader.h"

namespace setup {

std::string EnableRabbitLoopback(std::string_view env_conf) {
  // Blanks only: RE2's \s also matches '\n', so "#\nNODE_IP..." would merge lines.
  static const RE2 re(R"((?m)^#[ \t]*NODE_IP_ADDRESS[ \t]*=[ \t]*127\.0\.0\.1)",
                      core::ByteOptions());
  std::string out(env_conf);
  core::ReplaceAllRe(out, re, "NODE_IP_ADDRESS=127.0.0.1");
  return out;
}

namespace {

struct Line {
  std::string_view body;  // without the line end
  std::string_view eol;   // "\n", "\r\n" or empty on an unterminated last line
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> out;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    auto whole = text.substr(start, end - start);
    size_t eol_len = whole.ends_with("\r\n") ? 2 : whole.ends_with('\n') ? 1 : 0;
    out.push_back({whole.substr(0, whole.size() - eol_len), whole.substr(whole.size() - eol_len)});
    start = end;
  }
  return out;
}

bool IsBlank(std::string_view body) {
  return core::TrimBlanks(body).empty();
}
bool IsComment(std::string_view body) {
  return core::TrimBlanks(body).starts_with('#');
}
size_t Indent(std::string_view body) {
  auto n = body.find_first_not_of(" \t");
  return n == std::string_view::npos ? body.size() : n;
}

// "key:" alone on its line (a comment may follow): the start of a block mapping.
bool IsBlockKey(std::string_view body, std::string_view key) {
  auto t = core::TrimBlanks(body);
  if (!t.starts_with(key) || !t.substr(key.size()).starts_with(':')) return false;
  auto rest = core::TrimBlanks(t.substr(key.size() + 1));
  return rest.empty() || rest.starts_with('#');
}

// A YAML mapping line: not blank, not a comment.
bool IsContent(std::string_view body) {
  return !IsBlank(body) && !IsComment(body);
}

std::string_view IndentText(std::string_view body) {
  return body.substr(0, Indent(body));
}

// Repeats an indentation unit: the levels below a key are counted in the unit
// the file already uses (two or four spaces, a tab), never in a fixed width.
std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// What the YAML reader says about `text`: empty when it parses.
std::string YamlProblem(const std::string& text) {
  auto root = core::LoadYaml(text, core::kConfigYaml);
  return root ? std::string() : root.error().text();
}

// Empty when the edited text parses and holds the cache size where MongoDB
// reads it; otherwise why not.
std::string CacheSizeProblem(const std::string& text) {
  auto root = core::LoadYaml(text, core::kConfigYaml);
  if (!root) return root.error().text();
  const core::YamlNode size = (*root)["storage"]["wiredTiger"]["engineConfig"]["cacheSizeGB"];
  if (size.IsScalar() && size.Scalar() == "2") return {};
  return "the cache size would not be read as storage.wiredTiger.engineConfig.cacheSizeGB";
}

}  // namespace

MongoResult AddMongoCacheBlock(std::string_view whole) {
  if (core::Contains(whole, "cacheSizeGB"))
    return {MongoEdit::kAlreadyConfigured, std::string(whole), {}};

  // A byte-order mark stays in front; it must not hide a first-line "storage:".
  std::string_view bom;
  std::string_view conf = core::SplitBom(whole, &bom);

  auto lines = SplitLines(conf);
  // Only a top-level "storage:" is the section; "#storage:" or a nested key is not.
  size_t storage = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Indent(lines[i].body) == 0 && IsBlockKey(lines[i].body, "storage")) {
      storage = i;
      break;
    }
  }
  if (storage == lines.size()) return {MongoEdit::kNoStorage, std::string(whole), {}};

  // The section runs to the next top-level key; blank and comment lines do not end it.
  size_t end = storage + 1;
  while (end < lines.size() && (!IsContent(lines[end].body) || Indent(lines[end].body) > 0)) ++end;

  // First key line below `parent` that is deeper than it, if the next key is.
  auto first_child = [&](size_t parent) -> std::optional<size_t> {
    size_t parent_indent = Indent(lines[parent].body);
    for (size_t j = parent + 1; j < end; ++j) {
      if (!IsContent(lines[j].body)) continue;
      if (Indent(lines[j].body) > parent_indent) return j;
      return std::nullopt;
    }
    return std::nullopt;
  };
  // The section's own children fix the unit; without any, the usual two spaces.
  auto storage_child = first_child(storage);
  std::string unit(storage_child ? IndentText(lines[*storage_child].body) : "  ");

  std::string eol = lines[storage].eol == "\r\n" ? "\r\n" : "\n";
  std::string block = Repeat(unit, 1) + "wiredTiger:" + eol + Repeat(unit, 2) +
                      "engineConfig:" + eol + Repeat(unit, 3) + "cacheSizeGB: 2" + eol;

  std::optional<size_t> active_wt, marker;
  static const RE2 marker_re(R"(#[ \t]*wiredTiger:[ \t]*(?:#.*)?)", core::ByteOptions());
  for (size_t i = storage + 1; i < end; ++i) {
    const auto& body = lines[i].body;
    if (!active_wt && IsContent(body) && IsBlockKey(body, "wiredTiger")) active_wt = i;
    if (!marker && RE2::FullMatch(body, marker_re)) marker = i;
  }

  // What goes where: after line `after` insert `insert`; or line `replace` gets
  // its "#...wiredTiger:" swapped for the block.
  size_t after = lines.size();
  std::string insert;
  std::optional<size_t> replace;

  if (active_wt) {
    // A second wiredTiger key would be a duplicate; nest under the existing one,
    // at the indentation its children already use.
    auto child_indent = [&](size_t parent) {
      auto child = first_child(parent);
      return child ? std::string(IndentText(lines[*child].body))
                   : std::string(IndentText(lines[parent].body)) + unit;
    };
    std::optional<size_t> engine;
    size_t w_indent = Indent(lines[*active_wt].body);
    for (size_t j = *active_wt + 1; j < end; ++j) {
      if (!IsContent(lines[j].body)) continue;
      if (Indent(lines[j].body) <= w_indent) break;
      if (IsBlockKey(lines[j].body, "engineConfig")) {
        engine = j;
        break;
      }
    }
    if (engine) {
      after = *engine;
      insert = child_indent(*engine) + "cacheSizeGB: 2" + eol;
    } else {
      auto indent = child_indent(*active_wt);
      after = *active_wt;
      insert = indent + "engineConfig:" + eol + indent + unit + "cacheSizeGB: 2" + eol;
    }
  } else if (marker) {
    replace = marker;
  } else {
    // After the last indented line of the section's first run of indented lines.
    after = storage;
    for (size_t j = storage + 1; j < end; ++j) {
      if (IsBlank(lines[j].body)) continue;
      if (Indent(lines[j].body) == 0) break;
      after = j;
    }
    insert = block;
  }

  std::string out(bom);
  out.reserve(whole.size() + block.size() + 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (replace && i == *replace) {
      // The rest of the marker line (blanks, a comment) and its line end stay.
      auto colon = l.body.find("wiredTiger:") + std::string_view("wiredTiger:").size();
      out += block;
      out += l.body.substr(colon);
      out += l.eol;
      continue;
    }
    out += l.body;
    out += l.eol;
    if (i == after) {
      if (l.eol.empty()) out += eol;  // unterminated last line
      out += insert;
    }
  }

  // A file MongoDB could read before must stay readable: if the edit would
  // break it after all, leave it to the operator.
  if (YamlProblem(std::string(whole)).empty()) {
    if (auto problem = CacheSizeProblem(out); !problem.empty())
      return {MongoEdit::kWouldBreakYaml, std::string(whole), std::move(problem)};
  }
  return {MongoEdit::kChanged, std::move(out), {}};
}

}  // namespace setup
