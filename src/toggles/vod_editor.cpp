#include "toggles/vod_editor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"

namespace toggles {
namespace {

constexpr std::string_view kAppendedBlock = "application:\n    features:\n        vod: true\n";
constexpr std::string_view kVodTrue = "vod: true";

// The text after the colon when `line` starts with `key` in any plain YAML
// spelling: bare, 'single' or "double" quoted, blanks before the colon.
// Spellings the editor did not know would otherwise pass for other keys, and
// a second `vod:` or `features:` would be added beside the first.
std::optional<std::string_view> AfterKey(std::string_view line, std::string_view key) {
  size_t n = 0;
  for (std::string_view quote : {"", "'", "\""}) {
    if (line.starts_with(quote) && line.substr(quote.size()).starts_with(key) &&
        line.substr(quote.size() + key.size()).starts_with(quote)) {
      n = quote.size() * 2 + key.size();
      break;
    }
  }
  if (n == 0) return std::nullopt;
  std::string_view rest = line.substr(n);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  if (!rest.starts_with(':')) return std::nullopt;
  return rest.substr(1);
}

enum class KeyLine { kNone, kHeader, kInline };

// A header has nothing after the colon but white space and a comment; any
// other value is inline.
KeyLine Classify(std::string_view line, std::string_view key) {
  auto rest = AfterKey(line, key);
  if (!rest) return KeyLine::kNone;
  auto value = core::Trim(*rest);
  return value.empty() || value.starts_with('#') ? KeyLine::kHeader : KeyLine::kInline;
}

using Lines = std::vector<std::string>;

// Leading spaces and tabs; a tab counts as one column.
std::string_view Indentation(std::string_view line) {
  return line.substr(0, std::min(line.find_first_not_of(" \t"), line.size()));
}
bool IsBlank(std::string_view line) {
  return core::Trim(line).empty();
}
bool IsComment(std::string_view line) {
  return core::Trim(line).starts_with('#');
}

// First non-blank line after `from`, if any.
std::optional<size_t> NextContent(const Lines& lines, size_t from) {
  for (size_t i = from + 1; i < lines.size(); ++i)
    if (!IsBlank(lines[i])) return i;
  return std::nullopt;
}

// A block is empty when its first non-blank line is missing or no deeper than
// the header's own level.
bool BlockEmpty(const Lines& lines, size_t header, size_t level_width) {
  auto next = NextContent(lines, header);
  return !next || Indentation(lines[*next]).size() <= level_width;
}

struct FeaturesScan {
  std::optional<size_t> header;
  std::string child_indent = "    ";
};

// Comments do not set the indentation: YAML ignores where they stand, and an
// odd-indented comment would otherwise make us write a key at a level that
// breaks the surrounding block.
core::Result<FeaturesScan> FindFeatures(const Lines& lines, size_t app) {
  FeaturesScan scan;
  bool fixed = false;
  for (size_t i = app + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (IsBlank(line)) continue;
    std::string_view indent = Indentation(line);
    if (indent.empty()) break;
    if (!fixed && !IsComment(line)) {
      scan.child_indent = indent;
      fixed = true;
    }
    if (!fixed || indent != scan.child_indent) continue;
    auto kind = Classify(core::Trim(line), "features");
    if (kind == KeyLine::kInline)
      return core::Fail("application.features uses an inline value, refusing to modify it");
    if (kind == KeyLine::kHeader) {
      scan.header = i;
      break;
    }
  }
  return scan;
}

struct VodScan {
  std::optional<size_t> line;
  std::string grandchild_indent;
};

VodScan FindVod(const Lines& lines, size_t features, std::string_view child_indent) {
  VodScan scan;
  bool fixed = false;
  for (size_t i = features + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (IsBlank(line)) continue;
    std::string_view indent = Indentation(line);
    if (indent.size() <= child_indent.size()) break;
    if (!fixed && !IsComment(line)) {
      scan.grandchild_indent = indent;
      fixed = true;
    }
    if (fixed && indent == scan.grandchild_indent && AfterKey(core::Trim(line), "vod")) {
      scan.line = i;
      break;
    }
  }
  if (!fixed) scan.grandchild_indent = std::string(child_indent) + std::string(child_indent);
  return scan;
}

// A vod value continued on deeper lines (a nested map, a block scalar) would
// be cut in half by a one-line edit and leave invalid YAML behind.
bool HasContinuation(const Lines& lines, size_t vod, size_t vod_width) {
  for (size_t i = vod + 1; i < lines.size(); ++i) {
    if (IsBlank(lines[i]) || IsComment(lines[i])) continue;
    return Indentation(lines[i]).size() > vod_width;
  }
  return false;
}

std::string JoinLines(const Lines& lines) {
  return core::Join(lines, "\n");
}

}  // namespace

namespace {

// The editor proper, on a text without a byte-order mark. The application
// key must sit at column 0, so whole untrimmed lines are classified.
core::Result<EditResult> SetVodKeyIn(std::string_view text, bool enable) {
  Lines lines = core::SplitKeep(text, '\n');
  std::optional<size_t> app;
  for (size_t i = 0; i < lines.size() && !app; ++i)
    if (Classify(lines[i], "application") == KeyLine::kHeader) app = i;

  if (!app) {
    // An inline `application:` value may hold the key itself: appending a
    // second section (enable) or reporting "already off" (disable) would both
    // be wrong, so such a file is left to the operator.
    for (const auto& line : lines)
      if (Classify(line, "application") == KeyLine::kInline)
        return core::Fail("application uses an inline value, refusing to modify it");
    if (!enable) return EditResult{std::string(text), false};
    std::string out(text);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += kAppendedBlock;
    return EditResult{std::move(out), true};
  }

  auto features = FindFeatures(lines, *app);
  if (!features) return std::unexpected(features.error());
  const std::string& child = features->child_indent;
  if (!features->header) {
    if (!enable) return EditResult{std::string(text), false};
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*app) + 1,
                 {child + "features:", child + child + std::string(kVodTrue)});
    return EditResult{JoinLines(lines), true};
  }

  size_t features_at = *features->header;
  VodScan vod = FindVod(lines, features_at, child);
  std::string new_vod_line = vod.grandchild_indent + std::string(kVodTrue);

  if (enable) {
    if (!vod.line) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(features_at) + 1, new_vod_line);
      return EditResult{JoinLines(lines), true};
    }
    if (core::Trim(lines[*vod.line]) == kVodTrue) return EditResult{std::string(text), false};
    if (HasContinuation(lines, *vod.line, vod.grandchild_indent.size()))
      return core::Fail("application.features.vod spans several lines, refusing to modify it");
    lines[*vod.line] = std::move(new_vod_line);
    return EditResult{JoinLines(lines), true};
  }

  if (!vod.line) return EditResult{std::string(text), false};
  if (HasContinuation(lines, *vod.line, vod.grandchild_indent.size()))
    return core::Fail("application.features.vod spans several lines, refusing to modify it");
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*vod.line));
  if (BlockEmpty(lines, features_at, child.size())) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(features_at));
    if (BlockEmpty(lines, *app, 0)) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*app));
  }
  return EditResult{JoinLines(lines), true};
}

}  // namespace

core::Result<EditResult> SetVodKey(std::string_view text, bool enable) {
  // A leading byte-order mark stays, but must not hide a first-line header.
  std::string_view bom;
  auto r = SetVodKeyIn(core::SplitBom(text, &bom), enable);
  if (!r) return r;
  if (!r->changed) return EditResult{std::string(text), false};
  r->text.insert(0, bom);
  return r;
}

}  // namespace toggles
