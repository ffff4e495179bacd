#include "cli/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.h"

namespace cli {
namespace {

using Chain = std::vector<const CommandSpec*>;

std::vector<std::string> SortedNames(const CommandSpec& level) {
  std::vector<std::string> names;
  for (const auto& c : level.subcommands) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Needs at least one name, which the callers ensure by checking for sub-commands first. Three
// names a, b and c give "a, b or c".
std::string OneOf(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return core::Join(head, ", ") + " or " + names.back();
}

// Suggests the closest name only if its edit distance is less than half its length: for status,
// with six letters, a distance of two still gives a suggestion and three does not. On equal
// distance the alphabetically first name wins.
std::string UnknownCommand(const CommandSpec& level, const std::string& word) {
  auto names = SortedNames(level);
  std::string best;
  size_t best_dist = SIZE_MAX;
  for (const auto& n : names) {
    size_t d = core::Levenshtein(word, n);
    if (d < best_dist) {
      best_dist = d;
      best = n;
    }
  }
  if (!best.empty() && 2 * best_dist < best.size())
    return fmt::format("Unknown command `{}', did you mean `{}'?", word, best);
  return fmt::format("Unknown command `{}'. Please specify one command of: {}", word, OneOf(names));
}

// Searches from the innermost command outwards, so a command's option hides a root option of the
// same name, and root options work after a command too. The reverse fails: --json before status is
// unknown, since status is not in the chain yet.
const OptionSpec* FindLong(const Chain& chain, std::string_view name) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const auto& o : (*it)->options)
      if (o.long_name == name) return &o;
  return nullptr;
}

const OptionSpec* FindShort(const Chain& chain, char c) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const auto& o : (*it)->options)
      if (o.short_name == c) return &o;
  return nullptr;
}

std::string FlagDisplay(const OptionSpec& o) {
  if (!o.long_name.empty()) return "--" + o.long_name;
  return std::string("-") + o.short_name;
}

// Stores a value option; an error text or empty on success.
std::string Assign(const OptionSpec& o, const std::string& value) {
  if (o.kind == OptionSpec::Kind::kText) {
    if (o.texts)
      o.texts->push_back(value);
    else
      *o.text = value;
    return {};
  }
  int v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || p != value.data() + value.size())
    return fmt::format("invalid argument for flag `{}' (expected int): {}", FlagDisplay(o),
                       core::Quote(value));
  *o.integer = v;
  return {};
}

ParseOutcome Error(std::string text) {
  return {ParseOutcome::Kind::kError, std::move(text)};
}

}  // namespace

ParseOutcome Parse(const CommandSpec& root, const std::vector<std::string>& args,
                   const std::string& prog, const Dispatcher& dispatch) {
  Chain chain = {&root};
  std::vector<std::string> words;  // positional words of the selected level
  bool only_positional = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const CommandSpec& level = *chain.back();
    if (!only_positional && arg == "--") {
      only_positional = true;
      continue;
    }
    if (!only_positional && arg.size() > 2 && arg.starts_with("--")) {
      std::string name = arg.substr(2);
      std::optional<std::string> inline_value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (name == kHelpOption) return {ParseOutcome::Kind::kHelp, HelpText(chain, prog)};
      const OptionSpec* o = FindLong(chain, name);
      if (!o) return Error(fmt::format("unknown flag `{}'", name));
      switch (o->kind) {
        case OptionSpec::Kind::kAction:
          return {ParseOutcome::Kind::kVersion, {}};
        case OptionSpec::Kind::kFlag:
          if (inline_value)
            return Error(fmt::format("bool flag `{}' cannot have an argument", FlagDisplay(*o)));
          *o->flag = true;
          break;
        default: {
          std::string value;
          if (inline_value) {
            value = *inline_value;
          } else if (i + 1 < args.size()) {
            value = args[++i];
          } else {
            return Error(fmt::format("expected argument for flag `{}'", FlagDisplay(*o)));
          }
          if (auto e = Assign(*o, value); !e.empty()) return Error(e);
        }
      }
      continue;
    }
    if (!only_positional && arg.size() > 1 && arg[0] == '-') {
      // A cluster of short options; a value option takes the rest or the next word.
      for (size_t k = 1; k < arg.size(); ++k) {
        char c = arg[k];
        if (c == kHelpShort) return {ParseOutcome::Kind::kHelp, HelpText(chain, prog)};
        const OptionSpec* o = FindShort(chain, c);
        if (!o) return Error(fmt::format("unknown flag `{}'", c));
        if (o->kind == OptionSpec::Kind::kAction) return {ParseOutcome::Kind::kVersion, {}};
        if (o->kind == OptionSpec::Kind::kFlag) {
          *o->flag = true;
          continue;
        }
        std::string value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error(fmt::format("expected argument for flag `{}'", FlagDisplay(*o)));
        }
        if (auto e = Assign(*o, value); !e.empty()) return Error(e);
        break;
      }
      continue;
    }
    // A positional word: a sub-command name first, while the level has them.
    if (!level.subcommands.empty() && words.empty() && !only_positional) {
      auto sub = std::find_if(level.subcommands.begin(), level.subcommands.end(),
                              [&](const CommandSpec& c) { return c.name == arg; });
      if (sub != level.subcommands.end()) {
        chain.push_back(&*sub);
        continue;
      }
      if (!level.subcommands_optional) return Error(UnknownCommand(level, arg));
    }
    words.push_back(arg);
  }

  const CommandSpec& selected = *chain.back();
  if (!selected.subcommands.empty() && !selected.subcommands_optional)
    return Error("Please specify one command of: " + OneOf(SortedNames(selected)));

  size_t next = 0;
  for (const auto& p : selected.positionals) {
    if (p.target == nullptr) break;  // read by the command from its arguments
    if (next < words.size()) {
      *p.target = words[next++];
    } else if (p.required &&
               std::ranges::none_of(p.not_required_with, [](const bool* f) { return *f; })) {
      return Error(fmt::format("the required argument `{}` was not provided", p.name));
    }
  }
  std::vector<std::string> rest(words.begin() + static_cast<long>(next), words.end());
  auto r = dispatch(selected.command, rest);
  if (!r) {
    if (r.error().is(core::ErrorKind::kHelpRequested))
      return {ParseOutcome::Kind::kHelp, r.error().text()};
    return Error(r.error().text());
  }
  return {ParseOutcome::Kind::kDispatched, {}};
}

// The chain must hold at least the root. With prog oxa_ctl, the usage line for backup reads
// oxa_ctl [OPTIONS] backup [backup-OPTIONS] [path], where the brackets around path mark it as
// optional.
std::string HelpText(const Chain& chain, const std::string& prog) {
  const CommandSpec& level = *chain.back();
  std::string usage = prog + " [OPTIONS]";
  for (size_t i = 1; i < chain.size(); ++i) {
    usage += " " + chain[i]->name;
    if (!chain[i]->options.empty()) usage += " [" + chain[i]->name + "-OPTIONS]";
  }
  for (const auto& p : level.positionals) usage += p.required ? " " + p.name : " [" + p.name + "]";
  if (!level.subcommands.empty())
    usage += level.subcommands_optional ? " [<command>]" : " <command>";

  std::string out = "Usage:\n  " + usage + "\n";
  if (chain.size() > 1) out += "\n" + level.description + "\n";

  struct Row {
    std::string left, right;
  };
  auto render = [](const std::string& title, const std::vector<Row>& rows) {
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    std::string s = "\n" + title + ":\n";
    for (const auto& r : rows) s += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
    return s;
  };
  auto option_rows = [](const CommandSpec& c) {
    std::vector<Row> rows;
    for (const auto& o : c.options) {
      // Four spaces match the width of "-v, ", so the long names line up.
      std::string left = o.short_name ? fmt::format("-{}, ", o.short_name) : "    ";
      left += "--" + o.long_name;
      if (o.kind == OptionSpec::Kind::kInt || o.kind == OptionSpec::Kind::kText) left += "=";
      std::string right = o.description;
      if (!o.default_text.empty()) right += fmt::format(" (default: {})", o.default_text);
      rows.push_back({left, right});
    }
    return rows;
  };
  const CommandSpec& root = *chain.front();
  if (!root.options.empty()) out += render("Application Options", option_rows(root));
  out +=
      render("Help Options",
             {{fmt::format("-{}, --{}", kHelpShort, kHelpOption), std::string(kHelpDescription)}});
  // Starts at 1 because the root's options are already listed as Application Options.
  for (size_t i = 1; i < chain.size(); ++i)
    if (!chain[i]->options.empty())
      out += render("[" + chain[i]->name + " command options]", option_rows(*chain[i]));
  if (!level.positionals.empty()) {
    std::vector<Row> rows;
    for (const auto& p : level.positionals) rows.push_back({p.name, p.description});
    out += render("[" + level.name + " command arguments]", rows);
  }
  if (!level.subcommands.empty()) {
    std::vector<const CommandSpec*> subs;
    for (const auto& c : level.subcommands) subs.push_back(&c);
    std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::vector<Row> rows;
    for (auto* c : subs) rows.push_back({c->name, c->description});
    out += render("Available commands", rows);
  }
  return out;
}

}  // namespace cli
