#include "core/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace core {
namespace {

// What a subtree amounts to once every alias in it is replaced by its target.
struct Size {
  uint64_t nodes = 0;
  uint64_t bytes = 0;
  // Saturates: a bomb's true size does not fit in 64 bits.
  void add(const Size& o) {
    nodes = std::min(nodes + o.nodes, kCap);
    bytes = std::min(bytes + o.bytes, kCap);
  }
  static constexpr uint64_t kCap = uint64_t{1} << 62;
};

std::string Bytes(size_t n) {
  if (n >= (1 << 20) && n % (1 << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

std::string Where(const yaml_mark_t& m) {
  return fmt::format("line {}, column {}", m.line + 1, m.column + 1);
}

// Length of the valid UTF-8 sequence at s[i] of a character YAML allows, or 0.
size_t AllowedChar(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return (c >= 0x20 && c != 0x7f) || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t cp = c & (0xff >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  bool shortest = cp >= (len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u);
  bool allowed = cp == 0x85 || (cp >= 0xa0 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) ||
                 (cp >= 0x10000 && cp <= 0x10ffff);
  return shortest && allowed ? len : 0;
}

// The structure checker wants clean UTF-8 where yaml-cpp takes stray bytes
// (a Latin-1 comment, a control character in a value): those become 'x',
// which changes no structure and keeps every offset.
std::string ForStructure(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size();) {
    size_t n = AllowedChar(out, i);
    if (n == 0) {
      out[i++] = 'x';
    } else {
      i += n;
    }
  }
  return out;
}

// Walks the event stream of the first document without building it, with a
// streaming parser: yaml-cpp's own scanner reads a whole flow collection
// ahead before its first event, which a pre-pass must not do. Every anchor's
// expanded size is known when its node ends, so an alias costs a lookup
// whatever it would expand to.
class LimitCheck {
 public:
  explicit LimitCheck(const YamlLimits& limits) : limits_(limits) {}

  // Empty when the document passes.
  Result<void> Run(std::string_view text) {
    const std::string clean = ForStructure(text);
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Fail("out of memory");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(clean.data()),
                                 clean.size());
    Result<void> result;
    for (bool done = false; !done && result;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) {
        result = Fail(SyntaxError(parser));
        break;
      }
      result = Handle(ev, done);
      yaml_event_delete(&ev);
    }
    yaml_parser_delete(&parser);
    return result;
  }

 private:
  struct Anchor {
    bool open = false;
    Size size;
  };
  static constexpr size_t kNoAnchor = SIZE_MAX;
  struct Collection {
    size_t anchor;  // index into defs_
    yaml_mark_t mark;
    Size size;
  };

  static std::string SyntaxError(const yaml_parser_t& p) {
    std::string out =
        fmt::format("{}: {}", Where(p.problem_mark), p.problem ? p.problem : "cannot be parsed");
    if (p.context) out += fmt::format(" ({} that starts at {})", p.context, Where(p.context_mark));
    return out;
  }

  static std::string Name(const yaml_char_t* anchor) {
    return anchor ? reinterpret_cast<const char*>(anchor) : "";
  }

  Result<void> Handle(const yaml_event_t& ev, bool& done) {
    switch (ev.type) {
      case YAML_DOCUMENT_END_EVENT:  // yaml-cpp reads the first document only
      case YAML_STREAM_END_EVENT:
        done = true;
        return {};
      case YAML_SCALAR_EVENT:
        return Leaf(ev.start_mark, Name(ev.data.scalar.anchor), ev.data.scalar.length);
      case YAML_ALIAS_EVENT:
        return Alias(ev.start_mark, Name(ev.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return Open(ev.start_mark, Name(ev.data.sequence_start.anchor));
      case YAML_MAPPING_START_EVENT:
        return Open(ev.start_mark, Name(ev.data.mapping_start.anchor));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return Close();
      default:
        return {};
    }
  }

  static std::unexpected<Error> Refuse(std::string text) {
    return Fail(std::move(text), ErrorKind::kYamlRefused);
  }

  Result<void> Count(const yaml_mark_t& mark) {
    if (++nodes_ > limits_.max_nodes)
      return Refuse(fmt::format("more than {} nodes (at {})", limits_.max_nodes, Where(mark)));
    return {};
  }

  Result<void> Alias(const yaml_mark_t& mark, const std::string& name) {
    if (auto r = Count(mark); !r) return r;
    if (limits_.aliases == YamlAliases::kRefuse)
      return Refuse(
          fmt::format("aliases are not allowed in this file (alias *{} at {})", name, Where(mark)));
    auto it = names_.find(name);
    // yaml-cpp itself rejects an alias to an anchor it has not seen.
    if (it == names_.end()) return {};
    const Anchor& target = defs_[it->second];
    if (target.open)
      return Refuse(fmt::format(
          "alias *{} at {} refers to a node that contains it: write the value out instead", name,
          Where(mark)));
    return Add(target.size, mark);
  }

  // An alias names the newest definition of its anchor, in the order the
  // anchors appear (an outer node's comes before its children's).
  size_t Define(const std::string& name, bool open) {
    if (name.empty()) return kNoAnchor;
    defs_.push_back({open, {}});
    names_[name] = defs_.size() - 1;
    return defs_.size() - 1;
  }

  Result<void> Leaf(const yaml_mark_t& mark, const std::string& anchor, size_t bytes) {
    if (auto r = Count(mark); !r) return r;
    Size s{1, bytes};
    if (size_t id = Define(anchor, false); id != kNoAnchor) defs_[id].size = s;
    return Add(s, mark);
  }

  Result<void> Open(const yaml_mark_t& mark, const std::string& anchor) {
    if (auto r = Count(mark); !r) return r;
    if (open_.size() >= limits_.max_depth)
      return Refuse(
          fmt::format("nested deeper than {} levels (at {})", limits_.max_depth, Where(mark)));
    open_.push_back({Define(anchor, true), mark, Size{1, 0}});
    return {};
  }

  Result<void> Close() {
    Collection c = open_.back();
    open_.pop_back();
    if (c.anchor != kNoAnchor) defs_[c.anchor] = Anchor{false, c.size};
    return Add(c.size, c.mark);
  }

  // Adds a finished subtree to the collection that holds it. Any collection's
  // size is at most the document's, so checking where sizes grow is enough.
  Result<void> Add(const Size& s, const yaml_mark_t& mark) {
    Size& total = open_.empty() ? document_ : open_.back().size;
    total.add(s);
    if (total.nodes > limits_.max_expanded_nodes)
      return Refuse(fmt::format("aliases expand it to more than {} nodes (at {})",
                                limits_.max_expanded_nodes, Where(mark)));
    if (total.bytes > limits_.max_expanded_bytes)
      return Refuse(fmt::format("aliases expand it to more than {} of text (at {})",
                                Bytes(limits_.max_expanded_bytes), Where(mark)));
    return {};
  }

  const YamlLimits& limits_;
  size_t nodes_ = 0;
  std::vector<Collection> open_;
  std::unordered_map<std::string, size_t> names_;
  std::vector<Anchor> defs_;
  Size document_;
};

}  // namespace

Result<YAML::Node> LoadYaml(std::string_view text, const YamlLimits& limits) {
  if (text.size() > limits.max_bytes)
    return Fail(
        fmt::format("larger than {}, more than a file of this kind holds", Bytes(limits.max_bytes)),
        ErrorKind::kYamlRefused);
  if (auto checked = LimitCheck(limits).Run(text); !checked)
    return std::unexpected(checked.error());
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

}  // namespace core
