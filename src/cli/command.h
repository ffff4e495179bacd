// The declarative description of commands, options and positional arguments
// that drives parsing, help and dispatch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command/command.h"

namespace cli {

using command::CommonOptionsCommander;

// What a positional word or an option's value names, so that shell
// completion can offer candidates.
enum class ValueKind { kNone, kFile, kPlatformService, kOptionalService };

struct OptionSpec {
  enum class Kind { kFlag, kInt, kText, kAction };
  std::string long_name;
  char short_name = 0;
  std::string description;
  Kind kind = Kind::kFlag;
  std::string default_text;  // shown in help; empty: none
  bool* flag = nullptr;
  int* integer = nullptr;
  std::string* text = nullptr;
  // A kText option that may be given again: each value is appended.
  std::vector<std::string>* texts = nullptr;
  ValueKind completes = ValueKind::kNone;  // of a kText value: only kFile is completed
};

struct PositionalSpec {
  std::string name;
  std::string description;
  bool required = false;
  // Null: the command reads the word itself from its leftover arguments. It is
  // documented and completed, but the parser neither binds nor requires it.
  std::string* target = nullptr;
  ValueKind completes = ValueKind::kNone;
  // A required word may go unsaid when one of these flags is given.
  std::vector<const bool*> not_required_with = {};
};

struct CommandSpec {
  std::string name;
  std::string description;
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  std::vector<CommandSpec> subcommands;
  bool subcommands_optional = false;
  CommonOptionsCommander* command = nullptr;  // null only for the root
};

}  // namespace cli
