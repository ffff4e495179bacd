#include "toggles/logging_block.h"

#include <re2/re2.h>

#include "core/regex.h"
#include "core/text.h"

namespace toggles {
namespace {

constexpr std::string_view kEnableText = "logging:\n    config: log4j2-example.yml\n";

// The block must end at a line end (or the end of the text). Without that, a
// value with a blank in it ("config: a b") matched up to the blank and removal
// left the rest of the line behind at column 0. A trailing comment belongs to
// the line and goes with it.
const RE2& ManagedBlock() {
  static const RE2 re(
      R"((?m)^logging:[ \t]*\r?\n[ \t]+config:[ \t]*\S+(?:[ \t]+#[^\r\n]*)?[ \t]*\r?(?:\n|\z))",
      core::ByteOptions());
  return re;
}

// Any spelling of the key (quoted, blanks before the colon): appending ours
// beside it would give the file a second `logging` key.
const RE2& AnyLoggingSection() {
  static const RE2 re(R"re((?m)^(?:logging|"logging"|'logging')[ \t]*:)re", core::ByteOptions());
  return re;
}

// True when the first line after `pos` that holds more than white space or a
// comment is indented, i.e. is another key of the section that ends at `pos`.
bool FollowedByIndentedKey(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::string_view trimmed = core::Trim(line);
    if (!trimmed.empty() && !trimmed.starts_with('#'))
      return line.starts_with(' ') || line.starts_with('\t');
    pos = end + 1;
  }
  return false;
}

core::Result<EditResult> EnableLoggingIn(std::string_view text, std::string_view path) {
  if (RE2::PartialMatch(text, ManagedBlock())) return EditResult{std::string(text), false};
  if (RE2::PartialMatch(text, AnyLoggingSection()))
    return core::Failf(
        "{} already contains a logging section not managed by oxa_ctl, refusing to modify it",
        path);
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += kEnableText;
  return EditResult{std::move(out), true};
}

core::Result<EditResult> DisableLoggingIn(std::string_view text, std::string_view path) {
  std::string out;
  size_t kept_from = 0;
  bool changed = false;
  re2::StringPiece match;
  // Every match ends at a line start or at the end, so each search starts
  // where `^` can match without looking back.
  while (kept_from < text.size() &&
         ManagedBlock().Match(text, kept_from, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t begin = static_cast<size_t>(match.data() - text.data());
    size_t end = begin + match.size();
    if (FollowedByIndentedKey(text, end))
      return core::Failf(
          "{} has a logging section with keys not managed by oxa_ctl, refusing to modify it", path);
    out.append(text.substr(kept_from, begin - kept_from));
    kept_from = end;
    changed = true;
  }
  if (!changed) return EditResult{std::string(text), false};
  out.append(text.substr(kept_from));
  return EditResult{std::move(out), true};
}

// A leading byte-order mark stays, but must not hide a first-line `logging:`.
core::Result<EditResult> KeepingBom(std::string_view text, std::string_view path,
                                    core::Result<EditResult> (*edit)(std::string_view,
                                                                     std::string_view)) {
  std::string_view bom;
  auto r = edit(core::SplitBom(text, &bom), path);
  if (!r) return r;
  if (!r->changed) return EditResult{std::string(text), false};
  r->text.insert(0, bom);
  return r;
}

}  // namespace

core::Result<EditResult> EnableLoggingBlock(std::string_view text, std::string_view path) {
  return KeepingBom(text, path, EnableLoggingIn);
}

core::Result<EditResult> DisableLoggingBlock(std::string_view text, std::string_view path) {
  return KeepingBom(text, path, DisableLoggingIn);
}

}  // namespace toggles
