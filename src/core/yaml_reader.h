// The one way this program reads YAML that comes from outside: a file another
// program owns, an archive's manifest. Size, node count and nesting are
// bounded, and aliases are refused or bounded by the size they expand to,
// before yaml-cpp sees the text: an alias bomb, a self-referencing alias or a
// flow collection nested a million deep fails with a clear error in small
// memory instead of exhausting memory or stack later.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace core {

enum class YamlAliases { kRefuse, kBounded };

struct YamlLimits {
  YamlAliases aliases = YamlAliases::kBounded;
  size_t max_bytes = 4 << 20;
  size_t max_nodes = 100'000;  // as written: an alias counts once
  size_t max_depth = 64;
  // With every alias replaced by what it names (what a reader walking the
  // tree sees); only reachable through aliases.
  size_t max_expanded_nodes = 400'000;
  size_t max_expanded_bytes = 16 << 20;  // scalar text
};

// Configuration files of other software (Spring's application YAML,
// mongod.conf): anchors and aliases are legitimate there.
inline constexpr YamlLimits kConfigYaml{};
// Documents this program writes itself (the backup manifest, the catalogue):
// they never hold an alias, so one is refused.
inline constexpr YamlLimits kOwnYaml{.aliases = YamlAliases::kRefuse, .max_bytes = 1 << 20};

// The first document of `text`, or an error: a syntax error with its line and
// column, or (kind kYamlRefused) which limit the text passes and where. Every
// reader of YAML goes through here; nothing else calls YAML::Load.
Result<YAML::Node> LoadYaml(std::string_view text, const YamlLimits& limits);

}  // namespace core
