#include "docgen/bash_completion.h"

#include <fmt/format.h>

#include "cli/parser.h"
#include "core/text.h"
#include "docgen/command_levels.h"

namespace docgen {
namespace {

using cli::OptionSpec;
using cli::ValueKind;

std::string KindName(ValueKind k) {
  switch (k) {
    case ValueKind::kFile:
      return "file";
    case ValueKind::kPlatformService:
      return "platform-service";
    case ValueKind::kOptionalService:
      return "optional-service";
    case ValueKind::kNone:
      break;
  }
  return "none";
}

// One `case` arm of _oxa_ctl_level: the key is the level's command words and a fact.
std::string Arm(const std::string& level, std::string_view fact,
                const std::vector<std::string>& words) {
  return fmt::format("        {}) REPLY={} ;;\n",
                     core::SingleQuote(level + "|" + std::string(fact)),
                     core::SingleQuote(core::Join(words, " ")));
}

constexpr std::string_view kHeader =
    R"(# bash completion for oxa_ctl                             -*- shell-script -*-
# Generated from the program's command table by oxa_ctl_docgen; do not edit.

# Sets REPLY to one fact of a command level ("" is the top level, then the
# command words): its options, the options that take a value, its commands,
# and what each of its positional words names.
_oxa_ctl_level()
{
    case $1 in
)";

constexpr std::string_view kMiddle = R"(        *) REPLY='' ;;
    esac
}

# Sets REPLY to the names a positional word of that kind can take.
_oxa_ctl_names()
{
    case $1 in
)";

// Walks the words before the cursor as the parser does: options (skipping the
// value of those that take one), "--", then sub-command names while no
// positional word has been seen, then positional words.
constexpr std::string_view kFooter = R"(        *) REPLY='' ;;
    esac
}

# File names for the word under the cursor ($cur of the caller).
_oxa_ctl_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

_oxa_ctl()
{
    local cur words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -n = || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi

    local level='' word REPLY
    local -i i positional=0 only_positional=0
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if ((only_positional)); then
            ((++positional))
        elif [[ $word == -- ]]; then
            only_positional=1
        elif [[ $word == -?* ]]; then
            [[ $word == *=* ]] && continue
            _oxa_ctl_level "$level|value-options"
            if [[ " $REPLY " == *" $word "* ]]; then
                ((++i))
                if ((i == cword)); then # the cursor is on that option's value
                    _oxa_ctl_level "$level|file-options"
                    [[ " $REPLY " == *" $word "* ]] && _oxa_ctl_files
                    return 0
                fi
            fi
        else
            _oxa_ctl_level "$level|commands"
            if ((positional == 0)) && [[ -n $REPLY && " $REPLY " == *" $word "* ]]; then
                level=${level:+$level }$word
            else
                ((++positional))
            fi
        fi
    done

    if ((!only_positional)) && [[ $cur == -* ]]; then
        _oxa_ctl_level "$level|options"
        mapfile -t COMPREPLY < <(compgen -W "$REPLY" -- "$cur")
        return 0
    fi

    local candidates=''
    if ((positional == 0 && !only_positional)); then
        _oxa_ctl_level "$level|commands"
        candidates=$REPLY
    fi
    _oxa_ctl_level "$level|arguments"
    local -a kinds
    read -r -a kinds <<<"$REPLY"
    local kind=${kinds[positional]-none}
    if [[ $kind == file ]]; then
        _oxa_ctl_files
    elif [[ $kind != none ]]; then
        _oxa_ctl_names "$kind"
        candidates+=" $REPLY"
    fi
    local -a more
    mapfile -t more < <(compgen -W "$candidates" -- "$cur")
    COMPREPLY+=("${more[@]}")
    return 0
} &&
    complete -F _oxa_ctl oxa_ctl

# ex: filetype=sh
)";

}  // namespace

std::string RenderBashCompletion(const cli::CommandSpec& root, const CompletionNames& names) {
  std::string out(kHeader);
  const std::string help = "--" + std::string(cli::kHelpOption);
  for (const auto& level : Levels(root)) {
    const std::string key = core::Join(level.path, " ");
    std::vector<std::string> options, value_options, file_options, commands, kinds;
    for (const auto* o : level.options) {
      options.push_back("--" + o->long_name);
      if (o->kind == OptionSpec::Kind::kInt || o->kind == OptionSpec::Kind::kText) {
        std::vector<std::string> spellings = {"--" + o->long_name};
        if (o->short_name) spellings.push_back(std::string("-") + o->short_name);
        value_options.insert(value_options.end(), spellings.begin(), spellings.end());
        if (o->completes == ValueKind::kFile)
          file_options.insert(file_options.end(), spellings.begin(), spellings.end());
      }
    }
    options.push_back(help);
    for (const auto& c : level.spec->subcommands) commands.push_back(c.name);
    for (const auto& p : level.spec->positionals) kinds.push_back(KindName(p.completes));
    out += Arm(key, "options", options);
    if (!value_options.empty()) out += Arm(key, "value-options", value_options);
    if (!file_options.empty()) out += Arm(key, "file-options", file_options);
    if (!commands.empty()) out += Arm(key, "commands", commands);
    if (!kinds.empty()) out += Arm(key, "arguments", kinds);
  }
  out += kMiddle;
  out += fmt::format("        platform-service) REPLY={} ;;\n",
                     core::SingleQuote(core::Join(names.platform_services, " ")));
  out += fmt::format("        optional-service) REPLY={} ;;\n",
                     core::SingleQuote(core::Join(names.optional_services, " ")));
  out += kFooter;
  return out;
}

}  // namespace docgen
