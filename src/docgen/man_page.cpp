/*
 * Builds the man page by filling a roff template with sections generated from the command table.
 * RenderManPage flattens the table into levels, renders the three sections from them and the root,
 * swaps each in for its marker line, and substitutes version and date last. The small helpers
 * return finished roff, while names and descriptions stay plain until the one call that escapes
 * them. Level 0 is the root, so the loops over commands start at 1.
 */
#include "docgen/man_page.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/parser.h"
#include "core/text.h"
#include "docgen/command_levels.h"
#include "docgen/roff.h"

namespace docgen {
namespace {

using cli::OptionSpec;

// The result is roff, so it must not pass through RoffText again: the backslash of the font switch
// would print as text. "--keep-days" becomes "\fB\-\-keep\-days\fR".
std::string Bold(std::string_view s) {
  return "\\fB" + RoffText(s) + "\\fR";
}
std::string Italic(std::string_view s) {
  return "\\fI" + RoffText(s) + "\\fR";
}

// The path leaves out the program name; callers that want it put the root's name in front.
std::string CommandWords(const Level& level) {
  return core::Join(level.path, " ");
}

std::string ValueName(const OptionSpec& o) {
  return o.kind == OptionSpec::Kind::kInt ? "N" : "VALUE";
}

// "\fB-v\fR, \fB--version\fR" or "\fB--keep-days\fR=\fIN\fR"
std::string OptionTag(const OptionSpec& o) {
  std::string tag;
  if (o.short_name) tag = Bold(std::string("-") + o.short_name) + ", ";
  tag += Bold("--" + o.long_name);
  if (o.kind == OptionSpec::Kind::kInt || o.kind == OptionSpec::Kind::kText)
    tag += "=" + Italic(ValueName(o));
  return tag;
}

// `tag` must already be roff and fit on one line, since .TP takes the next line as the tag; `body`
// must be plain text, since it is escaped here.
std::string Item(std::string_view tag, std::string_view body) {
  return fmt::format(".TP\n{}\n{}\n", tag, RoffText(body));
}

std::string OptionItem(const OptionSpec& o) {
  std::string body = o.description;
  // Appended before Item escapes the body, so a default such as "-1" gets the same escaping as the
  // description.
  if (!o.default_text.empty()) body += fmt::format(" (default: {})", o.default_text);
  return Item(OptionTag(o), body);
}

// The words after the command: [options], arguments, [command].
std::string Usage(const Level& level) {
  // Each piece brings its own leading space, so the result can follow the command name directly
  // and is empty for a command that takes nothing. Options, a required FILE and optional
  // sub-commands a and b give " [options] FILE [a|b]".
  const auto& spec = *level.spec;
  std::string s;
  if (!spec.options.empty()) s += " [" + Italic("options") + "]";
  for (const auto& p : spec.positionals)
    s += p.required ? " " + Italic(p.name) : " [" + Italic(p.name) + "]";
  if (!spec.subcommands.empty()) {
    std::vector<std::string> names;
    for (const auto& c : spec.subcommands) names.push_back(Bold(c.name));
    std::string alt = core::Join(names, "|");
    s += spec.subcommands_optional ? " [" + alt + "]" : " " + alt;
  }
  return s;
}

std::string Synopsis(const std::vector<Level>& levels) {
  const auto& root = *levels.front().spec;
  std::string out = ".nf\n" + Bold(root.name);
  for (const auto& o : root.options)
    out += " [" + (o.short_name ? Bold(std::string("-") + o.short_name) + "|" : "") +
           Bold("--" + o.long_name) + "]";
  out += fmt::format(" [{}|{}]\n", Bold(std::string("-") + cli::kHelpShort),
                     Bold("--" + std::string(cli::kHelpOption)));
  for (size_t i = 1; i < levels.size(); ++i)
    out += Bold(root.name + " " + CommandWords(levels[i])) + Usage(levels[i]) + "\n";
  return out + ".fi\n";
}

std::string GlobalOptions(const cli::CommandSpec& root) {
  std::string out;
  for (const auto& o : root.options) out += OptionItem(o);
  // The help option is not taken from root.options, so it gets its own item here, as it does in
  // the synopsis.
  out += Item(
      Bold(std::string("-") + cli::kHelpShort) + ", " + Bold("--" + std::string(cli::kHelpOption)),
      std::string(cli::kHelpDescription) + "; after a command, the help of that command");
  return out;
}

std::string Commands(const std::vector<Level>& levels) {
  std::string out;
  for (size_t i = 1; i < levels.size(); ++i) {
    const Level& level = levels[i];
    const auto& spec = *level.spec;
    out += fmt::format(".SS {}\n", RoffArg(CommandWords(level)));
    out += ".nf\n" + Bold(levels.front().spec->name + " " + CommandWords(level)) + Usage(level) +
           "\n.fi\n";
    out += ".PP\n" + RoffText(spec.description) + "\n";
    // Indent only when items follow; the condition before .RE must stay the same, or the indents
    // no longer pair up.
    if (!spec.options.empty() || !spec.positionals.empty() || !spec.subcommands.empty())
      out += ".RS\n";
    for (const auto& o : spec.options) out += OptionItem(o);
    for (const auto& p : spec.positionals) out += Item(Italic(p.name), p.description);
    for (const auto& c : spec.subcommands)
      out += Item(Bold(c.name), "Sub-command: " + c.description);
    if (!spec.options.empty() || !spec.positionals.empty() || !spec.subcommands.empty())
      out += ".RE\n";
  }
  return out;
}

}  // namespace

core::Result<std::string> RenderManPage(const cli::CommandSpec& root, const ManInputs& in) {
  auto levels = Levels(root);
  const std::pair<std::string_view, std::string> sections[] = {
      {"@SYNOPSIS@", Synopsis(levels)},
      {"@OPTIONS@", GlobalOptions(root)},
      {"@COMMANDS@", Commands(levels)},
  };
  std::string out;
  std::vector<std::string_view> seen;
  auto lines = core::SplitKeep(in.template_text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    // The whole line must equal the marker. One with other text beside it is copied as it stands
    // and fails the count below.
    auto section = std::find_if(std::begin(sections), std::end(sections),
                                [&](const auto& sec) { return lines[i] == sec.first; });
    if (section != std::end(sections)) {
      out += section->second;
      seen.push_back(section->first);
      if (last) out.pop_back();  // the template had no final line end here
    } else {
      out += lines[i] + (last ? "" : "\n");
    }
  }
  for (const auto& [marker, text] : sections) {
    // Catches a missing marker (count 0) as well as a repeated one (count 2).
    if (std::count(seen.begin(), seen.end(), marker) != 1)
      return core::Failf("the man page template must hold {} exactly once, alone on a line",
                         marker);
  }
  // Runs after the sections are in, so these two markers are also replaced inside generated text.
  out = core::ReplaceAll(std::move(out), "@VERSION@", in.version);
  return core::ReplaceAll(std::move(out), "@DATE@", in.date);
}

}  // namespace docgen
