// The manifest's YAML form and the naming rules of archive entries.

#include <cctype>
#include <vector>

#include "backup/format/archive.h"
#include "core/text.h"
#include "core/yaml_reader.h"
#include "setup/tokens.h"

namespace backup {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Would a YAML reader take this plain scalar for something other than a
// string (a boolean, null, a number, a date)?
bool LooksTyped(std::string_view s) {
  // These words are matched against the lowercased text, so a database called "No" or "TRUE" is
  // quoted as well and does not come back as a boolean.
  static constexpr std::string_view kWords[] = {"true", "false", "yes", "no",   "on",
                                                "off",  "y",     "n",   "null", "~"};
  std::string lower = core::ToLower(s);
  for (auto w : kWords)
    if (lower == w) return true;
  // Integers and floats, including 1_000, 1e5 and hex/octal forms.
  std::string_view t = s;
  // One leading sign is dropped before the numeric scan only; the date test below still looks at
  // the untouched text.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.starts_with("0x") || t.starts_with("0o")) return true;
  size_t dots = 0, digits = 0;
  bool numeric = !t.empty();
  // The scan stops at the first character that cannot belong to a number. An exponent letter
  // counts only after a digit, so "1e5" is numeric while "e5" remains an ordinary word.
  for (size_t i = 0; i < t.size() && numeric; ++i) {
    char c = t[i];
    if (IsDigit(c)) {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else if (c == '_') {
    } else if ((c == 'e' || c == 'E') && digits > 0) {
      // The sign right after the exponent letter is skipped here, since the scan would otherwise
      // reject it: "1e+5" still ends as numeric.
      if (i + 1 < t.size() && (t[i + 1] == '+' || t[i + 1] == '-')) ++i;
    } else {
      numeric = false;
    }
  }
  // More than one dot rules out a number: "16.4" is typed and will be quoted, while "1.2.3" stays
  // plain. At least one digit is required, so a lone "_" or "." does not count.
  if (numeric && dots <= 1 && digits > 0) return true;
  // Dates (YYYY-M-D...) read as time stamps in YAML 1.1.
  return s.size() >= 8 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) &&
         s[4] == '-';
}

// Wraps the text in quotes and escapes whatever would end the string early or break the line.
// Iterating as unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be
// negative, pass the control character test and be escaped instead of copied through.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Plain when the text reads back as the same string, double-quoted otherwise.
std::string Scalar(std::string_view s) {
  // The first character must be a letter or digit, which sends the empty string and words such as
  // "~", "-x" or ".5" to the quoted form. The loop below then allows only letters, digits, dot,
  // underscore and hyphen, so "my db" or "a:b" is quoted too.
  bool plain = !s.empty() && std::isalnum(static_cast<unsigned char>(s[0])) && !LooksTyped(s);
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
      plain = false;
  return plain ? std::string(s) : DoubleQuoted(s);
}

void RenderList(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += key;
  if (items.empty()) {
    out += ": []\n";
    return;
  }
  out += ":\n";
  for (const auto& i : items) out += "  - " + Scalar(i) + "\n";
}

// The readers here share one convention: an absent key or an explicit null gives the empty value,
// while a value of the wrong shape is an error that names the key. This lets manifests lacking
// newer keys still load.
core::Result<std::string> ReadString(const core::YamlNode& n, std::string_view key) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return core::Failf("{}: expected a string", key);
  return n.Scalar();
}

core::Result<std::vector<std::string>> ReadList(const core::YamlNode& n, std::string_view key) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) return core::Failf("{}: expected a list of strings", key);
  for (const auto& item : n.Items()) {
    if (!item.IsScalar()) return core::Failf("{}: expected a list of strings", key);
    out.push_back(item.Scalar());
  }
  return out;
}

core::Result<bool> ReadBool(const core::YamlNode& n, std::string_view key) {
  if (!n || n.IsNull()) return false;
  bool v = false;
  if (!core::YamlBool(n, v)) return core::Failf("{}: expected true or false", key);
  return v;
}

core::Result<uint64_t> ReadCount(const core::YamlNode& n, std::string_view where) {
  const std::string& s = n.Scalar();
  // Nineteen digits at most keeps the conversion in range: 9999999999999999999 is below the
  // uint64_t maximum of about 1.8e19, so std::stoull cannot throw on text that passes these
  // checks. Signs, spaces and underscores are refused.
  bool digits = n.IsScalar() && !s.empty() && s.size() <= 19;
  for (char c : s)
    if (!IsDigit(c)) digits = false;
  if (!digits) return core::Failf("postgres_rows: {}: expected a row count", where);
  return std::stoull(s);
}

using RowMap = std::map<std::string, std::map<std::string, uint64_t>>;

// An absent or null key gives nullopt, whereas an empty mapping gives an engaged but empty map.
// Callers can therefore tell "no counts recorded" from "counts recorded for no database".
core::Result<std::optional<RowMap>> ReadRows(const core::YamlNode& n) {
  if (!n || n.IsNull()) return std::nullopt;
  if (!n.IsMap()) return core::Fail("postgres_rows: expected a mapping of databases");
  RowMap out;
  for (const auto& db : n.Members()) {
    if (!db.key.IsScalar() || !(db.value.IsMap() || db.value.IsNull()))
      return core::Fail("postgres_rows: expected a mapping of tables per database");
    // The database's entry is created before its value is examined, so one with a null value is
    // still listed, with no tables.
    auto& tables = out[db.key.Scalar()];
    if (db.value.IsNull()) continue;
    for (const auto& t : db.value.Members()) {
      if (!t.key.IsScalar()) return core::Fail("postgres_rows: expected table names");
      auto count = ReadCount(t.value, t.key.Scalar());
      if (!count) return std::unexpected(count.error());
      tables[t.key.Scalar()] = *count;
    }
  }
  return out;
}

}  // namespace

std::string RenderManifest(const backupManifest& m) {
  std::string out;
  // The time stamp is quoted unconditionally, because a plain one could be read as a YAML date.
  out += "created_at: " + DoubleQuoted(m.CreatedAt) + "\n";
  out += "oxa_ctl_version: " + Scalar(m.OxaCtlVersion) + "\n";
  RenderList(out, "postgres_dbs", m.PostgresDBs);
  RenderList(out, "mongo_dbs", m.MongoDBs);
  auto flag = [&](std::string_view key, bool v) {
    out += fmt::format("{}: {}\n", key, v ? "true" : "false");
  };
  flag("has_tokens", m.HasTokens);
  flag("requested_postgres", m.RequestedPostgres);
  flag("requested_mongo", m.RequestedMongo);
  flag("requested_tokens", m.RequestedTokens);
  // Without counts the key is left out altogether. An empty map must be written as "{}": a bare
  // "postgres_rows:" would be null, which ReadRows turns back into nullopt.
  if (m.PostgresRows) {
    if (m.PostgresRows->empty())
      out += "postgres_rows: {}\n";
    else
      out += "postgres_rows:\n";
    for (const auto& [db, tables] : *m.PostgresRows) {
      out += "  " + Scalar(db) + ":" + (tables.empty() ? " {}\n" : "\n");
      for (const auto& [table, n] : tables) out += fmt::format("    {}: {}\n", Scalar(table), n);
    }
  }
  return out;
}

core::Result<backupManifest> ParseManifest(std::string_view yaml) {
  auto loaded = core::LoadYaml(yaml, core::kOwnYaml);
  if (!loaded) return std::unexpected(loaded.error());
  const core::YamlNode& root = *loaded;
  backupManifest m;
  // An empty document is accepted as a manifest with every field at its default; any other root
  // that is not a mapping is refused.
  if (root.IsNull()) return m;
  if (!root.IsMap()) return core::Fail("not a YAML mapping");
  {
    auto str = [&](const char* key, std::string& field) -> core::Result<void> {
      auto v = ReadString(root[key], key);
      if (!v) return std::unexpected(v.error());
      field = std::move(*v);
      return {};
    };
    auto list = [&](const char* key, std::vector<std::string>& field) -> core::Result<void> {
      auto v = ReadList(root[key], key);
      if (!v) return std::unexpected(v.error());
      field = std::move(*v);
      return {};
    };
    auto flag = [&](const char* key, bool& field) -> core::Result<void> {
      auto v = ReadBool(root[key], key);
      if (!v) return std::unexpected(v.error());
      field = *v;
      return {};
    };
    // The braced list runs all eight reads, left to right, before the loop looks at any result.
    // When several keys are malformed, the error returned is that of the first in this order.
    for (auto r :
         {str("created_at", m.CreatedAt), str("oxa_ctl_version", m.OxaCtlVersion),
          list("postgres_dbs", m.PostgresDBs), list("mongo_dbs", m.MongoDBs),
          flag("has_tokens", m.HasTokens), flag("requested_postgres", m.RequestedPostgres),
          flag("requested_mongo", m.RequestedMongo), flag("requested_tokens", m.RequestedTokens)})
      if (!r) return std::unexpected(r.error());
  }
  auto rows = ReadRows(root["postgres_rows"]);
  if (!rows) return std::unexpected(rows.error());
  m.PostgresRows = std::move(*rows);
  return m;
}

// Works on the text alone, without touching the file system. "./postgres//a/../b.sql.gz" becomes
// "postgres/b.sql.gz", "/../x" becomes "/x", "../x" stays as it is, and a name that cancels out
// entirely, such as "a/..", becomes ".".
std::string CleanEntryName(std::string_view name) {
  if (name.empty()) return ".";
  bool rooted = name.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view elem = name.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the previous element unless that is itself a kept "..", so "../../x" keeps
      // both. In a rooted name there is nothing above the root, and the surplus ".." is dropped.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(elem);  // a relative name may climb above its start
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string TokensEntryName() {
  std::string_view store = setup::kTokenStorePath;
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole path would serve as
  // the base name.
  return "tokens/" + std::string(store.substr(store.rfind('/') + 1));
}

EntryClass ClassifyEntry(std::string_view name, bool regular_file) {
  if (!regular_file) return {};
  // Matching on the cleaned name makes "./postgres/app.sql.gz" and "postgres/app.sql.gz" the same
  // dump, labelled "app". A leading slash survives cleaning, so "/postgres/app.sql.gz" is kOther.
  std::string clean = CleanEntryName(name);
  std::string_view c = clean;
  auto between = [&](std::string_view prefix, std::string_view suffix) -> std::string {
    // The length test demands at least one character between prefix and suffix, and also keeps the
    // subtraction below from underflowing. "postgres/.sql.gz" has 16 characters, exactly 9 + 7,
    // and yields no label.
    if (c.size() <= prefix.size() + suffix.size() || !c.starts_with(prefix) || !c.ends_with(suffix))
      return "";
    return std::string(c.substr(prefix.size(), c.size() - prefix.size() - suffix.size()));
  };
  // An empty label would name no database at all.
  if (auto db = between("postgres/", ".sql.gz"); !db.empty()) return {EntryKind::kPostgresDump, db};
  if (auto label = between("mongo/", ".archive.gz"); !label.empty())
    return {EntryKind::kMongoArchive, label};
  if (c == TokensEntryName()) return {EntryKind::kTokens, ""};
  return {};
}

}  // namespace backup
