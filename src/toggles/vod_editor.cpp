#include "toggles/vod_editor.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/regex.h"
#include "core/text.h"

namespace toggles {
namespace {

constexpr std::string_view kAppendedBlock = "application:\n    features:\n        vod: true\n";
constexpr std::string_view kVodTrue = "vod: true";

// Matched against the whole, untrimmed line: the key must sit at column 0.
const RE2& ApplicationHeader() {
  static const RE2 re(R"(application:\s*(?:#.*)?)", core::ByteOptions());
  return re;
}
const RE2& ApplicationInline() {
  static const RE2 re(R"(^application:\s*[^#\s])", core::ByteOptions());
  return re;
}
// Matched against trimmed lines.
const RE2& FeaturesHeader() {
  static const RE2 re(R"(features:\s*(?:#.*)?)", core::ByteOptions());
  return re;
}
const RE2& FeaturesInline() {
  static const RE2 re(R"(^features:\s*[^#\s])", core::ByteOptions());
  return re;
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
    std::string_view trimmed = core::Trim(line);
    if (RE2::PartialMatch(trimmed, FeaturesInline()))
      return core::Fail("application.features uses an inline value, refusing to modify it");
    if (RE2::FullMatch(trimmed, FeaturesHeader())) {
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
    if (fixed && indent == scan.grandchild_indent && core::Trim(line).starts_with("vod:")) {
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

core::Result<EditResult> SetVodKey(std::string_view text, bool enable) {
  Lines lines = core::SplitKeep(text, '\n');
  std::optional<size_t> app;
  for (size_t i = 0; i < lines.size() && !app; ++i)
    if (RE2::FullMatch(lines[i], ApplicationHeader())) app = i;

  if (!app) {
    // An inline `application:` value may hold the key itself: appending a
    // second section (enable) or reporting "already off" (disable) would both
    // be wrong, so such a file is left to the operator.
    for (const auto& line : lines)
      if (RE2::PartialMatch(line, ApplicationInline()))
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

}  // namespace toggles
