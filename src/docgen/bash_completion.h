// The bash completion of oxa_ctl, generated from the command table: commands,
// sub-commands, each level's options, and candidates for positional words.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace docgen {

struct CompletionNames {
  std::vector<std::string> platform_services;  // for ValueKind::kPlatformService
  std::vector<std::string> optional_services;  // for ValueKind::kOptionalService
};

std::string RenderBashCompletion(const cli::CommandSpec& root, const CompletionNames& names);

}  // namespace docgen
