// The command table flattened into levels (the root, each command, each
// sub-command), each with everything a reader of that level sees.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace docgen {

struct Level {
  std::vector<std::string> path;  // command words; empty for the root
  const cli::CommandSpec* spec = nullptr;
  std::vector<const cli::OptionSpec*>
      options;  // this level's and its parents', as the parser accepts them
};

// Depth first, in table order.
std::vector<Level> Levels(const cli::CommandSpec& root);

}  // namespace docgen
