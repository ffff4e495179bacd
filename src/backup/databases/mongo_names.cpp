/*
 * Builds the mongorestore arguments that confine a restore to one database, tells why a name is
 * unfit for their pattern, and renders the put-back command as quoted text from that same list,
 * changing only where the archive is read from.
 */
#include "backup/databases/mongo_names.h"

#include <fmt/format.h>

#include "backup/databases/db_commands.h"
#include "core/text.h"

namespace backup {
namespace {

// MongoDB refuses these in a database name on Linux; '*' is the pattern's
// wildcard.
constexpr std::string_view kRefused = "/\\. \"$*";
constexpr size_t kMaxName = 63;

std::string Words(const std::vector<std::string>& argv) {
  std::vector<std::string> quoted;
  for (const auto& a : argv) quoted.push_back(core::ShellQuote(a));
  return core::Join(quoted, " ");
}

}  // namespace

std::vector<std::string> mongorestoreArgs(std::string_view db) {
  return {"mongorestore", "--gzip", "--archive", "--drop", "--nsInclude", std::string(db) + ".*"};
}

std::optional<std::string> mongoDBNameProblem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > kMaxName) return fmt::format("it is longer than {} bytes", kMaxName);
  for (char c : name) {
    // As a signed char, bytes of 0x80 and up would be negative and fall under 0x20; unsigned,
    // UTF-8 names pass.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "it holds a control character";
    if (kRefused.find(c) != std::string_view::npos)
      return fmt::format("it holds {}", core::Quote(std::string_view(&c, 1)));
  }
  return std::nullopt;
}

std::string mongoPutBackCommandLine(std::string_view shell, std::string_view db,
                                    std::string_view dump) {
  std::string drop = Words({std::string(shell), "--quiet", "--eval", mongoDropScript(db)});
  if (dump.empty()) return drop;
  auto restore = mongorestoreArgs(db);
  // Element 2 is the bare --archive, which reads standard input; a change to the order in
  // mongorestoreArgs must be followed here.
  restore[2] = fmt::format("--archive={}", dump);
  return drop + " && " + Words(restore);
}

}  // namespace backup
