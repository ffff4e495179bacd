/*
 * Edits, reads and checks the elasticsearch block of the search service's YAML configuration, and
 * polls that service's health endpoint. Writing works on lines of text, so the rest of the file
 * keeps its comments and layout, while reading goes through a YAML parser and merges the documents
 * as Spring Boot would. The two meet before a write: the edited text is parsed again and must give
 * the same connection as the new block alone. Findings are split into problems, which withhold the
 * parsed connection, and warnings, which do not.
 */
#include "search/search_config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "console/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/yaml_reader.h"
#include "host/files.h"
#include "host/http_client.h"

namespace search {
namespace {

constexpr std::string_view kSearchServiceName = "manager-balo-oxa-search";
constexpr std::string_view kPlaceholderPassword = "fill_me_in_ok";
constexpr std::chrono::milliseconds kHealthRequestLimit{15000};
// 1 MiB.
constexpr size_t kHealthBodyLimit = 1 << 20;

// Single-line recognisers; a carriage return counts as white space.
const RE2& HeaderLine() {
  // Matches the key in column one with nothing after it but white space or a comment, as in
  // "elasticsearch: # note".
  static const RE2 re(R"(^elasticsearch:\s*(#.*)?$)", core::ByteOptions());
  return re;
}
const RE2& InlineValueLine() {
  // Matches when the first visible character after the colon does not start a comment, as in
  // "elasticsearch: {host: a}". Such a value has no indented lines that could be replaced.
  static const RE2 re(R"(^elasticsearch:\s*[^#\s])", core::ByteOptions());
  return re;
}
// Spellings the header recogniser does not take (quoted key, blank before the
// colon). Appending our block beside one would give the file a second key.
const RE2& OtherKeySpelling() {
  static const RE2 re(R"re(^(?:"elasticsearch"|'elasticsearch'|elasticsearch[ \t]+)[ \t]*:)re",
                      core::ByteOptions());
  return re;
}
const RE2& RefreshInterval() {
  // A whole number with a unit: "60s" and "500ms" match, "60" and "1.5s" do not.
  static const RE2 re(R"(^\d+(ms|s|m|h)$)", core::ByteOptions());
  return re;
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

// Only a host name or an address literal is a host; anything else would
// reach the search service as part of a URL.
bool IsPlainHost(std::string_view h) {
  // One letter or digit, or up to 1 + 251 + 1 = 253 characters that begin and end with one.
  // Schemes, ports, slashes and blanks have no place in it.
  static const RE2 name(R"(^[A-Za-z0-9](?:[A-Za-z0-9._-]{0,251}[A-Za-z0-9])?$)");
  // Checks the shape of an address, not its full grammar. At least two colons are needed, so "::1"
  // passes while "localhost:9200" and a bracketed "[::1]" match neither pattern.
  static const RE2 ipv6(R"(^[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?:\.[0-9]{1,3}){0,3}$)");
  re2::StringPiece sp(h.data(), h.size());
  return RE2::FullMatch(sp, name) || RE2::FullMatch(sp, ipv6);
}

// ---- YAML values with the types a plain decoder gives them ----

enum class Kind { kNull, kBool, kInt, kFloat, kText, kMap, kList };

// The number is meaningful only when the kind is kInt.
struct Scalar {
  Kind kind = Kind::kNull;
  int64_t i = 0;
};

// Reads a sign, then an optional base prefix, then digits, ignoring underscores: "1_000" gives
// 1000 and "-0x10" gives -16. A leading zero alone does not mean octal, so "010" is 10. On failure
// the output is left untouched.
bool ParseInt(std::string_view s, int64_t& out) {
  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;
  std::string_view d = digits;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.starts_with("0x"))
    base = 16, d.remove_prefix(2);
  else if (d.starts_with("0o"))
    base = 8, d.remove_prefix(2);
  else if (d.starts_with("0b"))
    base = 2, d.remove_prefix(2);
  // Reached with nothing left by a lone sign, a bare "0x" or a text of underscores.
  if (d.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
  // The whole text must be consumed. A second sign fails here too, because an unsigned parse takes
  // none.
  if (ec != std::errc() || end != d.data() + d.size()) return false;
  if (neg) {
    // The negative range reaches one further than the positive one. A magnitude of exactly 2^63 is
    // accepted, and negating it while unsigned avoids signed overflow before the cast gives
    // INT64_MIN.
    if (v > uint64_t{1} << 63) return false;
    out = static_cast<int64_t>(-v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

using core::YamlNode;

// Decides the type from the tag first and the spelling second. The order of the tests matters,
// since an integer also fits the float pattern.
Scalar Resolve(const YamlNode& n) {
  switch (n.type()) {
    case YamlNode::Type::kMap:
      return {Kind::kMap};
    case YamlNode::Type::kSequence:
      return {Kind::kList};
    case YamlNode::Type::kScalar:
      break;
    default:
      return {Kind::kNull};
  }
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  // Tested before any spelling, so a scalar with such a tag stays text even when it reads null or
  // 60.
  if (tag == "!" || tag.ends_with(":str")) return {Kind::kText};
  if (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty()) return {Kind::kNull};
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return {Kind::kBool};
  Scalar r{Kind::kInt};
  static const RE2 intLike(R"(^[-+]?(?:[0-9_]+|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+)$)");
  // An integer too large for 64 bits falls through to the float test: 99999999999999999999 becomes
  // kFloat, which the port check then reports as an unexpected value.
  if (RE2::FullMatch(s, intLike) && ParseInt(s, r.i)) return r;
  static const RE2 floatLike(
      R"(^(?:[-+]?(?:\.[0-9]+|[0-9][0-9_]*(?:\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)");
  if (RE2::FullMatch(s, floatLike)) return {Kind::kFloat};
  return {Kind::kText};
}

// A value in its default printed form: "<nil>", "60", "[a b]", "map[k:v]".
std::string Render(const YamlNode& n) {
  Scalar k = Resolve(n);
  switch (k.kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kInt:
      return std::to_string(k.i);
    case Kind::kBool:
      return core::ToLower(n.Scalar());
    case Kind::kFloat:
    case Kind::kText:
      return n.Scalar();
    case Kind::kList: {
      std::vector<std::string> items;
      for (const auto& item : n.Items()) items.push_back(Render(item));
      return core::ListV(items);
    }
    case Kind::kMap: {
      std::map<std::string, std::string> sorted;
      // Sorting by the printed key gives a message that does not depend on the order in the file.
      // Keys that print alike share one entry, and the later value stays.
      for (const auto& m : n.Members()) sorted[Render(m.key)] = Render(m.value);
      std::vector<std::string> items;
      for (const auto& [key, value] : sorted) items.push_back(key + ":" + value);
      return "map" + core::ListV(items);
    }
  }
  return {};
}

// The trimmed text of a member that is a text, or nothing.
std::optional<std::string> TextMember(const YamlNode& block, const char* key) {
  // A plain number, boolean or null is not a text, so an unquoted "password: 12345" gives nothing
  // and is reported as missing. Quoted, it is accepted.
  YamlNode v = block[key];
  if (!v.IsDefined() || Resolve(v).kind != Kind::kText) return std::nullopt;
  return std::string(core::Trim(v.Scalar()));
}

bool IsMapWithTextKeys(const YamlNode& n) {
  if (!n.IsMap()) return false;
  for (const auto& m : n.Members())
    if (!m.key.IsScalar()) return false;
  return true;
}

// Goes through every key instead of stopping at the first fault, so one run reports them all. Only
// the five connection keys decide whether a configuration is returned; the two index settings can
// add warnings but not withhold it.
void checkBlock(const YamlNode& es, SearchEsConfigCheck& out) {
  searchEsConfig cfg;
  bool hostOK = false, portOK = false, schemeOK = false, userOK = false, passOK = false;

  auto host = TextMember(es, "host");
  if (!host || host->empty()) {
    out.problems.push_back("elasticsearch.host is missing or empty");
  } else if (!IsPlainHost(*host)) {
    out.problems.push_back(fmt::format(
        "elasticsearch.host {} is not a plain host name or IP address", core::Quote(*host)));
  } else {
    cfg.Host = *host;
    hostOK = true;
  }

  YamlNode port = es["port"];
  // An absent port and one written without a value get the same message.
  Scalar portKind = port.IsDefined() ? Resolve(port) : Scalar{Kind::kNull};
  std::optional<int64_t> portValue;
  if (portKind.kind == Kind::kNull) {
    out.problems.push_back("elasticsearch.port is missing");
  } else if (portKind.kind == Kind::kInt) {
    portValue = portKind.i;
  } else if (portKind.kind == Kind::kText) {
    // A port written as text is accepted in plain decimal only. "9200" in quotes works and
    // "0x23F0" in quotes does not, although the same digits unquoted resolve to the integer 9200.
    std::string_view t = core::Trim(port.Scalar());
    static const RE2 decimal(R"(^[-+]?[0-9]+$)");
    int64_t v = 0;
    // The pattern admits any number of digits, so ParseInt can still fail on overflow. That too is
    // reported as not a number.
    if (RE2::FullMatch(re2::StringPiece(t.data(), t.size()), decimal) && ParseInt(t, v))
      portValue = v;
    else
      out.problems.push_back(
          fmt::format("elasticsearch.port is not a number: {}", core::Quote(port.Scalar())));
  } else {
    out.problems.push_back("elasticsearch.port has an unexpected value");
  }
  if (portValue) {
    // Compared while still 64 bits wide; narrowing to int first could turn a huge value into a
    // valid-looking port.
    if (*portValue < 1 || *portValue > 65535) {
      out.problems.push_back(fmt::format("elasticsearch.port {} is out of range", *portValue));
    } else {
      cfg.Port = static_cast<int>(*portValue);
      portOK = true;
    }
  }

  auto scheme = TextMember(es, "scheme");
  if (!scheme || scheme->empty()) {
    out.problems.push_back("elasticsearch.scheme is missing (expected http)");
  } else if (*scheme == "http" || *scheme == "https") {
    // The scheme is still accepted, so https alone does not withhold the configuration.
    if (*scheme == "https")
      out.warnings.push_back(
          "elasticsearch.scheme is https — the search service may support it, but oxa_ctl cannot "
          "verify the connection");
    cfg.Scheme = *scheme;
    schemeOK = true;
  } else {
    out.problems.push_back(
        fmt::format("elasticsearch.scheme must be http or https, got {}", core::Quote(*scheme)));
  }

  auto user = TextMember(es, "username");
  if (!user || user->empty()) {
    out.problems.push_back("elasticsearch.username is missing or empty");
  } else {
    cfg.Username = *user;
    userOK = true;
  }

  auto pass = TextMember(es, "password");
  if (!pass || pass->empty()) {
    out.problems.push_back("elasticsearch.password is missing or empty");
  } else {
    if (*pass == kPlaceholderPassword)
      out.warnings.push_back(
          "elasticsearch.password looks like the placeholder from the documentation example");
    cfg.Password = *pass;
    passOK = true;
  }

  YamlNode refresh = es["refresh-interval"];
  if (!refresh.IsDefined()) {
    out.warnings.push_back("elasticsearch.refresh-interval is missing (recommended: 60s)");
  } else {
    // A list or map gives an empty view, which cannot match the interval pattern and so ends in
    // the warning.
    std::string_view t = refresh.IsScalar() ? core::Trim(refresh.Scalar()) : std::string_view{};
    if (Resolve(refresh).kind != Kind::kText ||
        !RE2::FullMatch(re2::StringPiece(t.data(), t.size()), RefreshInterval()))
      out.warnings.push_back(fmt::format(
          "elasticsearch.refresh-interval has an unexpected value: {}", Render(refresh)));
  }

  YamlNode shards = es["number-of-shards"];
  if (!shards.IsDefined()) {
    out.warnings.push_back("elasticsearch.number-of-shards is missing (recommended: 1)");
  } else {
    Scalar s = Resolve(shards);
    // Unlike the port, a quoted "1" is not accepted here: it resolves to text and draws the
    // warning.
    if (s.kind != Kind::kInt || s.i < 1)
      out.warnings.push_back(fmt::format(
          "elasticsearch.number-of-shards has an unexpected value: {}", Render(shards)));
  }

  // Left unset if one of the five failed, so a reader that finds a configuration need not check
  // for half-filled fields.
  if (hostOK && portOK && schemeOK && userOK && passOK) out.config = std::move(cfg);
}

// The value at a property path as Spring names it, written nested or with
// dots inside keys ("spring.config.activate.on-profile: x").
YamlNode Property(const YamlNode& map, std::string_view path) {
  // Each key may cover one or more leading parts of the path. For
  // "spring.config.activate.on-profile", a key "spring.config" leaves "activate.on-profile" to
  // look up in its value. The dot test keeps "spring.con" from counting as a prefix. If a branch
  // has no match the search goes on, since the same prefix can be spread over several keys.
  for (const auto& m : map.Members()) {
    if (!m.key.IsScalar()) continue;
    const std::string& k = m.key.Scalar();
    if (k == path) return m.value;
    if (path.size() > k.size() && path.starts_with(k) && path[k.size()] == '.')
      if (auto v = Property(m.value, path.substr(k.size() + 1))) return v;
  }
  return {};
}

// The condition under which Spring Boot reads a document, or nothing when it
// reads it always.
std::optional<std::string> ActivationCondition(const YamlNode& doc) {
  for (const char* key : {"spring.config.activate.on-profile",
                          "spring.config.activate.on-cloud-platform", "spring.profiles"}) {
    YamlNode v = Property(doc, key);
    // A key present without a value sets no condition. The first condition found is the one
    // reported.
    if (v && !v.IsNull()) return fmt::format("{} is {}", key, Render(v));
  }
  return std::nullopt;
}

// The elasticsearch block as the search service sees it: Spring Boot reads
// every document of the file, a later one overriding an earlier one key by
// key, except a document with an activation condition, which it reads only
// when the condition holds. Which profiles the service runs with is not
// known here, so a block in such a document is a finding of its own.
// Undefined when no document has the key; an empty result means a problem
// was recorded.
std::optional<YamlNode> SearchServiceView(const std::vector<YamlNode>& docs,
                                          SearchEsConfigCheck& out) {
  // Starts undefined and stays so until a document supplies the block, which is how the caller
  // recognises a missing one.
  YamlNode es;
  for (size_t i = 0; i < docs.size(); ++i) {
    const YamlNode& doc = docs[i];
    // The number, counted from 1, is added only if the file has several documents.
    const std::string which = docs.size() > 1 ? fmt::format(" (document {})", i + 1) : "";
    if (doc.IsNull()) continue;  // an empty document is an empty mapping
    if (!doc.IsMap()) {
      out.problems.push_back(
          "configuration is not valid YAML: the document is not a mapping of keys to values" +
          which);
      return std::nullopt;
    }
    auto member = std::find_if(doc.Members().begin(), doc.Members().end(), [](const auto& m) {
      return m.key.IsScalar() && m.key.Scalar() == "elasticsearch";
    });
    // Skipped before the condition is examined, so a profile-specific document without this block
    // raises no finding.
    if (member == doc.Members().end()) continue;
    if (auto condition = ActivationCondition(doc)) {
      out.problems.push_back(fmt::format(
          "the elasticsearch block at line {} is in a document that the search service reads "
          "only when {}; oxa_ctl cannot tell whether it does: move the block into a document "
          "without that condition",
          member->key.Mark().line, *condition));
      return std::nullopt;
    }
    // The newer value goes second so that its keys win. A first document with host and port and a
    // second with only port gives the first host and the second port.
    es = core::YamlOverlay(es, member->value);
  }
  return es;
}

}  // namespace

core::Result<catalog::Service> SearchService(catalog::OxaManager& tm) {
  // Entries can be null, hence the test before the name is read. The caller gets a copy of the
  // service.
  for (const auto& s : tm.OxaBaseServices)
    if (s && s->Name == kSearchServiceName) return *s;
  return core::Failf("service {} is not present in the embedded config", kSearchServiceName);
}

// Produces a double-quoted YAML scalar, so a value such as null or 60 reads back as text.
std::string quoteYAML(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Without this cast, bytes of UTF-8 text would be negative where char is signed and would be
    // taken for control characters. They are copied as they are, like a tab, while a line feed
    // becomes \x0a.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      // A raw line break would be folded into a blank on reading (and break
      // the block's line structure); the escape reads back as the same byte.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

// Empty when the whole file gives the search service what `block` alone
// does; otherwise why not: another document overriding it, a file that does
// not read as a configuration at all.
std::string ReadBackProblem(std::string_view whole, std::string_view block) {
  const SearchEsConfigCheck want = parseSearchEsConfig(block);
  const SearchEsConfigCheck got = parseSearchEsConfig(whole);
  // Problems the block has by itself, such as an empty username, are not blamed on the file. Only
  // those that the surrounding text adds are returned.
  for (const auto& p : got.problems)
    if (std::find(want.problems.begin(), want.problems.end(), p) == want.problems.end()) return p;
  if (!want.config || !got.config) return {};
  const searchEsConfig& w = *want.config;
  const searchEsConfig& g = *got.config;
  // Only the name of the field is reported, so a differing password does not end up in the
  // message.
  for (auto [field, same] : {std::pair{"host", w.Host == g.Host},
                             {"port", w.Port == g.Port},
                             {"scheme", w.Scheme == g.Scheme},
                             {"username", w.Username == g.Username},
                             {"password", w.Password == g.Password}})
    if (!same)
      return fmt::format("elasticsearch.{} is set again by a later document of the file", field);
  return {};
}

}  // namespace

// Replaces the existing block or appends one, and returns the new text without touching the disk.
// The old block goes as a whole, including extra keys and comments inside it. Entries in a form
// that line editing can't handle are refused.
core::Result<BlockEdit> SetElasticsearchBlock(std::string_view file, const EsConnection& c) {
  // A leading byte-order mark stays, but must not hide a first-line header.
  std::string_view bom;
  std::string_view text = core::SplitBom(file, &bom);
  if (!IsPlainHost(c.Host))
    return core::Failf(
        "refusing to write elasticsearch host {}: not a plain host name or IP address",
        core::Quote(c.Host));
  const std::vector<std::string> block{
      "elasticsearch:",
      // Quoted like the password: plain, `null`, `1e3`, `on` or an IPv6
      // address would read back as another type.
      "  host: " + quoteYAML(c.Host),
      fmt::format("  port: {}", c.Port),
      "  scheme: http",
      "  username: " + quoteYAML(c.Username),
      "  password: " + quoteYAML(c.Password),
      "  refresh-interval: 60s",
      "  number-of-shards: 1",
  };

  std::vector<std::string> lines = core::SplitKeep(text, '\n');
  std::optional<size_t> header;
  bool otherSpelling = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::PartialMatch(lines[i], InlineValueLine()))
      return core::Fail(
          "existing elasticsearch: entry uses an inline value, refusing to modify it");
    // The scan stops at the first header. A block in a later document is left alone, and the
    // read-back below refuses the edit if it would override the new one.
    if (RE2::PartialMatch(lines[i], HeaderLine())) {
      header = i;
      break;
    }
    // Only remembered, because a regular header may still follow further down.
    if (RE2::PartialMatch(lines[i], OtherKeySpelling())) otherSpelling = true;
  }

  std::string out;
  if (!header) {
    if (otherSpelling)
      return core::Fail(
          "existing elasticsearch entry is written in a form oxa_ctl does not edit, refusing to "
          "modify it");
    out = std::string(text);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += core::Join(block, "\n");
    out += '\n';
  } else {
    // The old block runs over blank and indented lines up to the next text in column one. With the
    // header at index 0, "  host: a" at 1, a blank at 2 and "spring:" at 3, the end first reaches
    // 3 and is then moved back to 2, so the blank line stays before "spring:".
    size_t end = *header + 1;
    while (end < lines.size() &&
           (IsBlank(lines[end]) || lines[end].starts_with(' ') || lines[end].starts_with('\t')))
      ++end;
    // Trailing blank lines belong to what follows.
    while (end > *header + 1 && IsBlank(lines[end - 1])) --end;
    std::vector<std::string> result(lines.begin(), lines.begin() + *header);
    result.insert(result.end(), block.begin(), block.end());
    result.insert(result.end(), lines.begin() + end, lines.end());
    out = core::Join(result, "\n");
  }
  out.insert(0, bom);
  // Runs on the complete text, since a line edit alone cannot tell how the other documents affect
  // the block.
  if (auto problem = ReadBackProblem(out, core::Join(block, "\n") + "\n"); !problem.empty())
    return core::Failf(
        "the search service would not read the block oxa_ctl writes ({}); edit the file by hand",
        problem);
  // The mark is back in place by now, so the comparison covers the whole input. A second run with
  // the same connection finds the same block and reports no change.
  bool changed = out != file;
  return BlockEdit{std::move(out), changed};
}

// The result tells whether the file was written. A refused edit returns before the write, and an
// unchanged text skips it.
core::Result<bool> WriteSearchElasticsearchConfig(catalog::OxaManager&, const EsConnection& c) {
  const std::string path(kSearchConfigPath);
  auto text = host::ReadFile(path);
  if (!text) return core::Wrapf(text.error(), "failed to read {}: {}", path);
  auto edit = SetElasticsearchBlock(*text, c);
  if (!edit) return core::Wrapf(edit.error(), "{}: {}", path);
  if (!edit->changed) return false;
  if (auto w = host::AtomicWrite(path, edit->text); !w)
    return core::Wrapf(w.error(), "failed to write {}: {}", path);
  return true;
}

// Faults in the file or in the block's shape end the check with a single problem and no
// configuration. The separate keys are examined only once the merged block is known to be a
// mapping.
SearchEsConfigCheck parseSearchEsConfig(std::string_view content) {
  SearchEsConfigCheck out;
  auto docs = core::LoadYamlDocuments(content, core::kSpringYaml);
  if (!docs) {
    // Separates text the loader declined to process from text that does not parse, so the operator
    // knows which of the two to look for.
    const bool refused = docs.error().is(core::ErrorKind::kYamlRefused);
    out.problems.push_back(
        (refused ? "configuration is refused: " : "configuration is not valid YAML: ") +
        docs.error().text());
    return out;
  }
  auto es = SearchServiceView(*docs, out);
  if (!es) return out;
  if (!es->IsDefined()) {
    out.problems.push_back("the elasticsearch block is missing — run 'oxa_ctl setup-search'");
    return out;
  }
  if (!IsMapWithTextKeys(*es)) {
    out.problems.push_back("the elasticsearch block has an unexpected format");
    return out;
  }
  checkBlock(*es, out);
  return out;
}

core::Result<void> CheckSearchManagerHealth(int port, std::chrono::milliseconds limit,
                                            const HealthTiming& timing) {
  const std::string url = fmt::format("http://127.0.0.1:{}/actuator/health", port);
  auto spinner = console::StartSpinner("Checking search service health");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = "no response from " + url;

  // The limit is tested only between attempts, so a request begun just before the deadline may
  // overrun it by its own timeout. With a limit of zero no request is sent.
  while (std::chrono::steady_clock::now() < deadline) {
    host::HttpRequest req;
    req.url = url;
    req.timeout = kHealthRequestLimit;
    req.max_body = kHealthBodyLimit;
    // A failed exchange leaves the last state alone, so the final error can still quote the most
    // recent answer.
    if (auto resp = host::HttpDo(req)) {
      // Parsing without exceptions turns a malformed body into a discarded value. The HTTP status
      // is not judged, because Spring's health endpoint answers 503 with a useful body when it is
      // down.
      auto doc = nlohmann::json::parse(resp->body, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        last = fmt::format("unexpected response {} from {}", resp->status, url);
      } else {
        std::string service, es;
        if (auto it = doc.find("status"); it != doc.end() && it->is_string()) service = *it;
        if (auto comps = doc.find("components"); comps != doc.end() && comps->is_object())
          if (auto e = comps->find("elasticsearch"); e != comps->end() && e->is_object())
            if (auto st = e->find("status"); st != e->end() && st->is_string()) es = *st;
        // A reply without an elasticsearch component passes on the service status alone. A
        // component that reports another state, such as DOWN, keeps the loop going.
        if (service == "UP" && (es.empty() || es == "UP")) {
          spinner->StopOK();
          return {};
        }
        last = fmt::format("service status {}, elasticsearch component {}", core::Quote(service),
                           core::Quote(es));
      }
    }
    std::this_thread::sleep_for(timing.poll);
  }
  spinner->StopFail();
  return core::Failf("search service did not report healthy within {} (last state: {})",
                     core::FormatDuration(limit), last);
}

}  // namespace search
