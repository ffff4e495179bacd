// The one way this program reads YAML: a file another program owns, an
// archive's manifest, the built-in catalogue. One streaming parser (libyaml)
// both checks the bounds and builds the values, so the document whose size,
// node count, nesting and aliases were checked is the one the callers read:
// an alias bomb, a self-referencing alias or a flow collection nested a
// million deep fails with a clear error in small memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

enum class YamlAliases { kRefuse, kBounded };
// `<<` merge keys (YAML 1.1's merge type) are resolved into the mapping that
// holds them, as Java's SnakeYAML does, or kept as an ordinary key.
enum class YamlMergeKeys { kKeep, kResolve };

struct YamlLimits {
  YamlAliases aliases = YamlAliases::kBounded;
  size_t max_bytes = 4 << 20;
  size_t max_nodes = 100'000;  // as written: an alias counts once
  size_t max_depth = 64;
  // With every alias replaced by what it names (what a reader walking the
  // tree sees); only reachable through aliases.
  size_t max_expanded_nodes = 400'000;
  size_t max_expanded_bytes = 16 << 20;  // scalar text
  YamlMergeKeys merge_keys = YamlMergeKeys::kKeep;
};

// Configuration files of other software (mongod.conf): anchors and aliases
// are legitimate there.
inline constexpr YamlLimits kConfigYaml{};
// The configuration of a Spring Boot service, read the way SnakeYAML reads it.
inline constexpr YamlLimits kSpringYaml{.merge_keys = YamlMergeKeys::kResolve};
// Documents this program writes itself (the backup manifest, the catalogue):
// they never hold an alias, so one is refused.
inline constexpr YamlLimits kOwnYaml{.aliases = YamlAliases::kRefuse, .max_bytes = 1 << 20};

struct YamlMark {
  size_t line = 0;  // from 1
  size_t column = 0;
};

// A node of a parsed document. Copies share the tree; an alias is the node it
// names. A missing member is an undefined node, so lookups chain.
class YamlNode {
 public:
  enum class Type { kUndefined, kNull, kScalar, kSequence, kMap };
  struct Member;
  struct Data;

  YamlNode() = default;
  explicit YamlNode(std::shared_ptr<const Data> d) : d_(std::move(d)) {}

  Type type() const;
  bool IsDefined() const { return type() != Type::kUndefined; }
  explicit operator bool() const { return IsDefined(); }
  // A plain ~, null, Null, NULL or nothing, or a !!null tag.
  bool IsNull() const { return type() == Type::kNull; }
  bool IsScalar() const { return type() == Type::kScalar; }
  bool IsSequence() const { return type() == Type::kSequence; }
  bool IsMap() const { return type() == Type::kMap; }

  // The text of a scalar; empty for anything else.
  const std::string& Scalar() const;
  // An explicit tag, resolved ("tag:yaml.org,2002:str" for !!str); "!" for
  // a quoted or block scalar without one; empty for a plain one.
  const std::string& Tag() const;
  YamlMark Mark() const;

  // The value of the scalar key `key` in a mapping; undefined when there is
  // none or this is no mapping.
  YamlNode operator[](std::string_view key) const;
  const std::vector<YamlNode>& Items() const;  // of a sequence
  const std::vector<Member>& Members() const;  // of a mapping, in order

 private:
  std::shared_ptr<const Data> d_;
};

struct YamlNode::Member {
  YamlNode key;
  YamlNode value;
};

// The one document of `text` (a null node when it holds none), or an error:
// a syntax error with its line and column, or (kind kYamlRefused) which limit
// the text passes and where, or that a second document follows.
Result<YamlNode> LoadYaml(std::string_view text, const YamlLimits& limits);

// Every document of `text`, in order; the bounds hold for all of them
// together.
Result<std::vector<YamlNode>> LoadYamlDocuments(std::string_view text, const YamlLimits& limits);

// `over` laid on `under`: two mappings merge key by key, recursively, the
// keys of `over` winning; anything else is replaced by `over`. An undefined
// `over`, or a null one on a mapping, leaves `under`.
YamlNode YamlOverlay(const YamlNode& under, const YamlNode& over);

// A scalar read as a YAML 1.1 boolean (true/false, yes/no, on/off, y/n in
// their usual capitalisations); false when it is none.
bool YamlBool(const YamlNode& n, bool& out);

}  // namespace core
