#include "core/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace core {

struct YamlNode::Data {
  Type type = Type::kUndefined;
  std::string text;
  std::string tag;
  YamlMark mark;
  std::vector<YamlNode> items;
  std::vector<Member> members;
};

namespace {

const std::string kEmpty;
const std::vector<YamlNode> kNoItems;
const std::vector<YamlNode::Member> kNoMembers;

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

}  // namespace

YamlNode::Type YamlNode::type() const {
  return d_ ? d_->type : Type::kUndefined;
}
const std::string& YamlNode::Scalar() const {
  return d_ && d_->type == Type::kScalar ? d_->text : kEmpty;
}
const std::string& YamlNode::Tag() const {
  return d_ ? d_->tag : kEmpty;
}
YamlMark YamlNode::Mark() const {
  return d_ ? d_->mark : YamlMark{};
}
const std::vector<YamlNode>& YamlNode::Items() const {
  return d_ && d_->type == Type::kSequence ? d_->items : kNoItems;
}
const std::vector<YamlNode::Member>& YamlNode::Members() const {
  return d_ && d_->type == Type::kMap ? d_->members : kNoMembers;
}
YamlNode YamlNode::operator[](std::string_view key) const {
  for (const auto& m : Members())
    if (m.key.IsScalar() && m.key.Scalar() == key) return m.value;
  return {};
}

bool YamlBool(const YamlNode& n, bool& out) {
  if (!n.IsScalar()) return false;
  const std::string& s = n.Scalar();
  // One spelling in lower case, upper case, or with a capital first letter.
  auto is = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    std::string lower, upper, title;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      lower += c;
      upper += static_cast<char>(c - 'a' + 'A');
      title += i == 0 ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return s == lower || s == upper || s == title;
  };
  for (auto w : {"y", "yes", "true", "on"})
    if (is(w)) {
      out = true;
      return true;
    }
  for (auto w : {"n", "no", "false", "off"})
    if (is(w)) {
      out = false;
      return true;
    }
  return false;
}

namespace {

using Type = YamlNode::Type;
using NodeData = YamlNode::Data;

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

std::string Where(const YamlMark& m) {
  return fmt::format("line {}, column {}", m.line, m.column);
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

// The parser wants clean UTF-8; files of other software hold the odd stray
// byte (a Latin-1 comment, a control character in a value). Each becomes
// U+FFFD, as a decoding reader shows it: one character for one, so every line
// and column stays.
std::string CleanUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t n = AllowedChar(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// Identity of a mapping key, for duplicates and merges: a quoted `"a"` and a
// plain `a` are the same text; a collection key has none (never equal).
std::optional<std::string> KeyIdentity(const YamlNode& key) {
  if (!key.IsScalar() && !key.IsNull()) return std::nullopt;
  if (key.IsNull()) return std::string("~");
  return "=" + key.Scalar();
}

bool IsMergeKey(const YamlNode& key) {
  return key.IsScalar() && (key.Tag() == kMergeTag || (key.Tag().empty() && key.Scalar() == "<<"));
}

// Builds the documents from the event stream of a streaming parser, checking
// the bounds as the events arrive: what was built up to a refusal is within
// them. Every anchor's expanded size is known when its node ends, so an alias
// costs a lookup whatever it would expand to.
class Builder {
 public:
  explicit Builder(const YamlLimits& limits) : limits_(limits) {}

  Result<std::vector<YamlNode>> Run(std::string_view text, bool one_document) {
    const std::string clean = CleanUtf8(text);
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Fail("not enough memory to read it");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(clean.data()),
                                 clean.size());
    Result<void> result;
    for (bool done = false; !done && result;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) {
        result = Fail(SyntaxError(parser));
        break;
      }
      try {
        result = Handle(ev, one_document, done);
      } catch (...) {
        yaml_event_delete(&ev);
        yaml_parser_delete(&parser);
        throw;
      }
      yaml_event_delete(&ev);
    }
    yaml_parser_delete(&parser);
    if (!result) return std::unexpected(result.error());
    return std::move(documents_);
  }

 private:
  struct Anchor {
    bool open = false;
    Size size;
    YamlNode node;
  };
  static constexpr size_t kNoAnchor = SIZE_MAX;
  struct Collection {
    size_t anchor;  // index into defs_
    yaml_mark_t mark;
    Size size;
    std::shared_ptr<NodeData> node;
    std::optional<YamlNode> key;                     // a mapping's key waiting for its value
    std::unordered_map<std::string, YamlMark> keys;  // where each was defined
    bool has_merge = false;
  };

  static std::string SyntaxError(const yaml_parser_t& p) {
    if (p.error == YAML_MEMORY_ERROR) return "not enough memory to read it";
    std::string out =
        fmt::format("{}: {}", Where(p.problem_mark), p.problem ? p.problem : "cannot be parsed");
    if (p.context) out += fmt::format(" ({} that starts at {})", p.context, Where(p.context_mark));
    return out;
  }

  static std::string Text(const yaml_char_t* s) {
    return s ? reinterpret_cast<const char*>(s) : "";
  }

  static YamlMark Mark(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

  Result<void> Handle(const yaml_event_t& ev, bool one_document, bool& done) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        // A reader of one document would leave the rest unread, and another
        // program reading the same file might not.
        if (one_document && !documents_.empty())
          return Refuse(
              fmt::format("a second YAML document starts at {}: a file of this kind holds one",
                          Where(ev.start_mark)));
        // Anchors belong to their document.
        names_.clear();
        defs_.clear();
        return {};
      case YAML_STREAM_END_EVENT:
        done = true;
        return {};
      case YAML_SCALAR_EVENT:
        return Scalar(ev);
      case YAML_ALIAS_EVENT:
        return Alias(ev.start_mark, Text(ev.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return Open(ev.start_mark, Text(ev.data.sequence_start.anchor), Type::kSequence,
                    Text(ev.data.sequence_start.tag));
      case YAML_MAPPING_START_EVENT:
        return Open(ev.start_mark, Text(ev.data.mapping_start.anchor), Type::kMap,
                    Text(ev.data.mapping_start.tag));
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
    if (it == names_.end())
      return Failf("{}: alias *{} names no anchor before it", Where(mark), name);
    const Anchor& target = defs_[it->second];
    if (target.open)
      return Refuse(fmt::format(
          "alias *{} at {} refers to a node that contains it: write the value out instead", name,
          Where(mark)));
    if (auto r = Add(target.size, mark); !r) return r;
    return Attach(target.node);
  }

  // An alias names the newest definition of its anchor, in the order the
  // anchors appear (an outer node's comes before its children's).
  size_t Define(const std::string& name, bool open) {
    if (name.empty()) return kNoAnchor;
    defs_.push_back({open, {}, {}});
    names_[name] = defs_.size() - 1;
    return defs_.size() - 1;
  }

  Result<void> Scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    if (auto r = Count(ev.start_mark); !r) return r;
    auto d = std::make_shared<NodeData>();
    d->text.assign(reinterpret_cast<const char*>(s.value), s.length);
    d->tag = s.tag ? Text(s.tag) : s.style == YAML_PLAIN_SCALAR_STYLE ? "" : "!";
    d->mark = Mark(ev.start_mark);
    bool null_text = d->text.empty() || d->text == "~" || d->text == "null" || d->text == "Null" ||
                     d->text == "NULL";
    d->type = d->tag == kNullTag || (d->tag.empty() && null_text) ? Type::kNull : Type::kScalar;
    Size size{1, s.length};
    YamlNode node(d);
    if (size_t id = Define(Text(s.anchor), false); id != kNoAnchor)
      defs_[id] = Anchor{false, size, node};
    if (auto r = Add(size, ev.start_mark); !r) return r;
    return Attach(node);
  }

  Result<void> Open(const yaml_mark_t& mark, const std::string& anchor, Type type,
                    std::string tag) {
    if (auto r = Count(mark); !r) return r;
    if (open_.size() >= limits_.max_depth)
      return Refuse(
          fmt::format("nested deeper than {} levels (at {})", limits_.max_depth, Where(mark)));
    auto d = std::make_shared<NodeData>();
    d->type = type;
    d->tag = std::move(tag);
    d->mark = Mark(mark);
    open_.push_back({Define(anchor, true), mark, Size{1, 0}, std::move(d), {}, {}, false});
    return {};
  }

  Result<void> Close() {
    Collection c = std::move(open_.back());
    open_.pop_back();
    if (c.has_merge)
      if (auto r = ResolveMerges(*c.node); !r) return r;
    YamlNode node(c.node);
    if (c.anchor != kNoAnchor) defs_[c.anchor] = Anchor{false, c.size, node};
    if (auto r = Add(c.size, c.mark); !r) return r;
    return Attach(node);
  }

  // Puts a finished node where it belongs: a document's root, a sequence's
  // next item, a mapping's key or the value of the waiting key.
  Result<void> Attach(const YamlNode& node) {
    if (open_.empty()) {
      documents_.push_back(node);
      return {};
    }
    Collection& parent = open_.back();
    if (parent.node->type == Type::kSequence) {
      parent.node->items.push_back(node);
      return {};
    }
    if (!parent.key) {
      parent.key = node;
      return {};
    }
    YamlNode key = std::move(*parent.key);
    parent.key.reset();
    if (limits_.merge_keys == YamlMergeKeys::kResolve && IsMergeKey(key)) {
      parent.has_merge = true;
    } else if (auto id = KeyIdentity(key)) {
      // Readers differ on which of two equal keys counts; Java's and Go's
      // refuse the file, and so does this one.
      if (auto [it, fresh] = parent.keys.emplace(*id, key.Mark()); !fresh)
        return Failf("{}: mapping key {} already defined at {}", Where(key.Mark()),
                     key.IsNull() ? "null" : fmt::format("\"{}\"", key.Scalar()),
                     Where(it->second));
    }
    parent.node->members.push_back({std::move(key), node});
    return {};
  }

  // The mapping's own keys come first and win; then the keys of the merged
  // mappings, in order, the first to bring a key winning. A merged mapping
  // was resolved when it ended, so nested merges are already in it.
  static Result<void> ResolveMerges(NodeData& map) {
    std::vector<YamlNode::Member> out;
    std::vector<YamlNode> sources;
    std::unordered_set<std::string> seen;
    for (auto& m : map.members) {
      if (!IsMergeKey(m.key)) {
        if (auto id = KeyIdentity(m.key)) seen.insert(*id);
        out.push_back(std::move(m));
        continue;
      }
      std::vector<YamlNode> list = m.value.IsSequence() ? m.value.Items() : std::vector{m.value};
      for (const auto& s : list) {
        if (!s.IsMap())
          return Failf("{}: the value of a merge key << must be a mapping or a list of mappings",
                       Where(s.IsDefined() ? s.Mark() : m.key.Mark()));
        sources.push_back(s);
      }
    }
    for (const auto& s : sources)
      for (const auto& m : s.Members())
        if (auto id = KeyIdentity(m.key); !id || seen.insert(*id).second) out.push_back(m);
    map.members = std::move(out);
    return {};
  }

  // Adds a finished subtree to the collection that holds it. Any collection's
  // size is at most the stream's, so checking where sizes grow is enough.
  Result<void> Add(const Size& s, const yaml_mark_t& mark) {
    Size& total = open_.empty() ? stream_ : open_.back().size;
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
  Size stream_;
  std::vector<YamlNode> documents_;
};

Result<std::vector<YamlNode>> Load(std::string_view text, const YamlLimits& limits,
                                   bool one_document) {
  if (text.size() > limits.max_bytes)
    return Fail(
        fmt::format("larger than {}, more than a file of this kind holds", Bytes(limits.max_bytes)),
        ErrorKind::kYamlRefused);
  // Within the bounds a document fits in a few tens of MB; should memory run
  // out all the same, that is this file's error, not the end of the process.
  try {
    return Builder(limits).Run(text, one_document);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory to read it");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<YamlNode> LoadYaml(std::string_view text, const YamlLimits& limits) {
  auto docs = Load(text, limits, true);
  if (!docs) return std::unexpected(docs.error());
  if (docs->empty()) {
    auto d = std::make_shared<NodeData>();
    d->type = Type::kNull;
    return YamlNode(std::move(d));
  }
  return docs->front();
}

YamlNode YamlOverlay(const YamlNode& under, const YamlNode& over) {
  if (!over || (over.IsNull() && under.IsMap())) return under;
  if (!under.IsMap() || !over.IsMap()) return over;
  auto d = std::make_shared<NodeData>();
  d->type = Type::kMap;
  d->tag = over.Tag();
  d->mark = over.Mark();
  std::unordered_map<std::string, const YamlNode*> later;
  for (const auto& m : over.Members())
    if (auto id = KeyIdentity(m.key)) later.emplace(*id, &m.value);
  std::unordered_set<std::string> done;
  for (const auto& m : under.Members()) {
    auto id = KeyIdentity(m.key);
    auto it = id ? later.find(*id) : later.end();
    if (it == later.end()) {
      d->members.push_back(m);
    } else {
      d->members.push_back({m.key, YamlOverlay(m.value, *it->second)});
      done.insert(*id);
    }
  }
  for (const auto& m : over.Members())
    if (auto id = KeyIdentity(m.key); !id || !done.contains(*id)) d->members.push_back(m);
  return YamlNode(std::move(d));
}

Result<std::vector<YamlNode>> LoadYamlDocuments(std::string_view text, const YamlLimits& limits) {
  return Load(text, limits, false);
}

}  // namespace core
