// Interactive questions on standard error, answers from standard input.
// End of input always means the safe answer: no, empty or cancel.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace console {

std::string promptLine(const std::string& prompt);
core::Result<std::string> promptPassword(const std::string& prompt);
bool askYesNo(const std::string& question);
bool confirm(const std::string& question);
// 0 = cancel, else the 1-based option; an error after three invalid answers.
core::Result<int> promptChoice(const std::string& title, const std::vector<std::string>& options);

// The yes rule alone: trimmed, lower-cased "y" or "yes".
bool IsYes(std::string_view answer);

}  // namespace console
