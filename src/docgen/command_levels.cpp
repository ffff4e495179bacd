/*
 * Flattens the command tree by recursion, each level extending a copy of its parent's path and
 * options.
 */
#include "docgen/command_levels.h"

namespace docgen {
namespace {

void Walk(const cli::CommandSpec& spec, Level level, std::vector<Level>& out) {
  level.spec = &spec;
  // Pointers into the caller's table, which must outlive the result.
  for (const auto& o : spec.options) level.options.push_back(&o);
  out.push_back(level);
  for (const auto& sub : spec.subcommands) {
    Level child = level;
    child.path.push_back(sub.name);
    Walk(sub, std::move(child), out);
  }
}

}  // namespace

std::vector<Level> Levels(const cli::CommandSpec& root) {
  std::vector<Level> out;
  Walk(root, {}, out);
  return out;
}

}  // namespace docgen
