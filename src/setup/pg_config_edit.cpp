#include "setup/pg_config_edit.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>

#include "core/regex.h"
#include "core/text.h"

namespace setup {
namespace {

// Aligned like the columns of Debian's stock pg_hba.conf.
constexpr std::string_view kLocalTrustLine =
    "local   all             balo-oxa                                trust";
constexpr std::string_view kHostTrustLine =
    "host    all             balo-oxa        127.0.0.1/32            trust";

enum class HbaLine { kOther, kComment, kBlank, kTrustLocal, kTrustHost };

HbaLine Classify(std::string_view line) {
  auto t = core::Trim(line);
  if (t.empty()) return HbaLine::kBlank;
  if (t.front() == '#') return HbaLine::kComment;
  // Compare by fields so a hand-written line with other spacing counts too.
  auto fields = core::Fields(t.substr(0, t.find('#')));
  if (fields == std::vector<std::string>{"local", "all", "balo-oxa", "trust"})
    return HbaLine::kTrustLocal;
  if (fields == std::vector<std::string>{"host", "all", "balo-oxa", "127.0.0.1/32", "trust"})
    return HbaLine::kTrustHost;
  return HbaLine::kOther;
}

// Lines with their own line ends, so untouched lines are copied exactly.
std::vector<std::string_view> SplitLinesKeepEnds(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace

std::string EnsurePlatformTrust(std::string_view hba) {
  auto lines = SplitLinesKeepEnds(hba);
  std::vector<HbaLine> kinds;
  for (auto l : lines) kinds.push_back(Classify(l));

  size_t first_rule = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (kinds[i] == HbaLine::kOther) {
      first_rule = i;
      break;
    }
  }
  bool has_local = false, has_host = false;
  size_t last_ours = lines.size();
  for (size_t i = 0; i < first_rule; ++i) {
    if (kinds[i] == HbaLine::kTrustLocal) has_local = true, last_ours = i;
    if (kinds[i] == HbaLine::kTrustHost) has_host = true, last_ours = i;
  }
  if (has_local && has_host) return std::string(hba);

  const std::string eol = !lines.empty() && lines.front().ends_with("\r\n") ? "\r\n" : "\n";
  std::string missing;
  if (!has_local) missing += std::string(kLocalTrustLine) + eol;
  if (!has_host) missing += std::string(kHostTrustLine) + eol;

  // Where the lines go: beside the one we already have, else above the comment
  // block that belongs to the first rule, so that comment stays with its rule.
  size_t insert_at;
  if (last_ours < lines.size()) {
    insert_at = last_ours + 1;
  } else if (first_rule == lines.size()) {
    insert_at = lines.size();  // no rules yet: append
  } else {
    insert_at = first_rule;
    while (insert_at > 0 && kinds[insert_at - 1] == HbaLine::kComment) --insert_at;
    if (insert_at < first_rule) missing += eol;
  }

  std::string out;
  out.reserve(hba.size() + missing.size());
  for (size_t i = 0; i <= lines.size(); ++i) {
    if (i == insert_at) {
      if (!out.empty() && out.back() != '\n') out += eol;
      out += missing;
    }
    if (i == lines.size()) break;
    // Our lines further down would be duplicates of the ones now on top.
    bool ours = kinds[i] == HbaLine::kTrustLocal || kinds[i] == HbaLine::kTrustHost;
    if (ours && i > first_rule) continue;
    out += lines[i];
  }
  return out;
}

namespace {

struct Setting {
  size_t line = 0;  // 1-based
  std::string value;
};

// The last active assignment of `name` as PostgreSQL reads the file: name in
// any case, "=" optional, value bare or single-quoted ('' is a quote).
std::optional<Setting> LastSetting(std::string_view conf, std::string_view name) {
  std::optional<Setting> found;
  size_t number = 0;
  for (const auto& raw : core::SplitKeep(conf, '\n')) {
    ++number;
    std::string_view line = core::TrimBlanks(raw);
    size_t n = 0;
    while (n < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[n])) || line[n] == '_' || line[n] == '.'))
      ++n;
    if (n == 0 || core::ToLower(line.substr(0, n)) != name) continue;
    std::string_view rest = core::TrimBlanks(line.substr(n));
    if (rest.starts_with('=')) rest = core::TrimBlanks(rest.substr(1));
    std::string value;
    if (rest.starts_with('\'')) {
      for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] != '\'') {
          value += rest[i];
        } else if (i + 1 < rest.size() && rest[i + 1] == '\'') {
          value += '\'';
          ++i;
        } else {
          break;
        }
      }
    } else {
      value = rest.substr(0, rest.find_first_of(" \t\r#"));
    }
    found = Setting{number, std::move(value)};
  }
  return found;
}

bool IsHundred(std::string_view v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return v.substr(std::min(v.find_first_not_of('0'), v.size())) == "100";
}

}  // namespace

core::Result<std::string> RaiseMaxConnections(std::string_view conf) {
  // Bytes, not UTF-8: a Latin-1 comment on the line must not hide it. Blanks
  // only: RE2's \s also matches '\n' and would reach into the next line.
  static const RE2 re(R"((?m)^([ \t]*max_connections[ \t]*=[ \t]*)100([ \t]*(?:#.*)?\r?)$)",
                      core::ByteOptions());
  std::string out(conf);
  core::ReplaceAllRe(out, re, R"(\1300\2)");
  auto effective = LastSetting(out, "max_connections");
  if (effective && IsHundred(effective->value))
    return core::Failf(
        "line {} still sets max_connections to 100 in a form this tool does not edit; set it "
        "to 300 by hand",
        effective->line);
  return out;
}

std::string PickDBLocale(const std::vector<std::string>& locale_a_lines) {
  static constexpr std::array<std::string_view, 4> kPreferred = {"en_US.UTF-8", "en_US.utf8",
                                                                 "C.UTF-8", "C.utf8"};
  std::set<std::string, std::less<>> installed;
  for (const auto& line : locale_a_lines) {
    auto t = core::Trim(line);
    if (!t.empty()) installed.emplace(t);
  }
  for (auto p : kPreferred)
    if (installed.contains(p)) return std::string(p);
  // Sorted set: the same host always gets the same choice.
  for (const auto& l : installed) {
    auto up = core::ToUpper(l);
    if (up.ends_with(".UTF-8") || up.ends_with(".UTF8")) return l;
  }
  return {};
}

std::string LocaleOption(std::string_view locale) {
  if (locale.empty()) return {};
  return "-E UTF8 -T template0 --locale=" + std::string(locale) + " ";
}

namespace {

std::string SqlLiteral(std::string_view s) {
  return "'" + core::ReplaceAll(std::string(s), "'", "''") + "'";
}

// The query as one shell word. Double quotes read best and suffice when the
// text holds nothing the shell expands inside them; otherwise single quotes.
std::string ShellWordForQuery(std::string_view sql) {
  if (sql.find_first_of("\"$`\\!") == std::string_view::npos) return "\"" + std::string(sql) + "\"";
  return core::ShellQuote(sql);
}

std::string UnlessExists(std::string_view query, std::string_view create) {
  return "psql -tc " + ShellWordForQuery(query) + " | grep -q 1 || " + std::string(create);
}

}  // namespace

std::string CreateRoleCommand() {
  return UnlessExists("SELECT 1 FROM pg_roles WHERE rolname=" + SqlLiteral(kPlatformRole),
                      "createuser " + core::ShellQuote(kPlatformRole));
}

std::string CreateDatabaseCommand(std::string_view db, std::string_view locale) {
  std::string create = "createdb ";
  if (!locale.empty())
    create += "-E UTF8 -T template0 " + core::ShellQuote("--locale=" + std::string(locale)) + " ";
  create += "-O " + core::ShellQuote(kPlatformRole) + " " + core::ShellQuote(db);
  return UnlessExists("SELECT 1 FROM pg_database WHERE datname=" + SqlLiteral(db), create);
}

}  // namespace setup
