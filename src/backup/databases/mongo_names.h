// The one MongoDB database an archive entry restores, and the command lines
// an operator runs when a restore must leave a step to them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backup {

// mongorestore restores every database an archive holds unless told which:
// `--nsInclude DB.*` keeps it to the one the entry is named for. Reads the
// gzip-compressed archive from standard input.
std::vector<std::string> mongorestoreArgs(std::string_view db);

// Why `name` cannot stand alone in that pattern (it would name no database,
// or match others); nothing when it can.
std::optional<std::string> mongoDBNameProblem(std::string_view name);

// The shell command line that puts `db` back from its safety dump: the
// database dropped, then the dump restored (only the drop when there is no
// dump). Every word quoted for the shell.
std::string mongoPutBackCommandLine(std::string_view shell, std::string_view db,
                                    std::string_view dump);

}  // namespace backup
