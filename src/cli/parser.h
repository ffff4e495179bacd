// The command-line parser: walks the words once, fills the bound option and
// positional fields, selects the deepest command and hands it to a dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

// The help option the parser adds at every command level.
inline constexpr std::string_view kHelpOption = "help";
inline constexpr char kHelpShort = 'h';
inline constexpr std::string_view kHelpDescription = "Show this help message";

struct ParseOutcome {
  enum class Kind { kDispatched, kHelp, kVersion, kError };
  Kind kind = Kind::kError;
  std::string text;  // help text, or the error's text (parse or command error)
};

using Dispatcher = std::function<core::Result<void>(CommonOptionsCommander*,
                                                    const std::vector<std::string>& args)>;

// `prog` is the program name shown in help. Prints nothing itself.
ParseOutcome Parse(const CommandSpec& root, const std::vector<std::string>& args,
                   const std::string& prog, const Dispatcher& dispatch);

std::string HelpText(const std::vector<const CommandSpec*>& chain, const std::string& prog);

}  // namespace cli
