/*
 * Asks questions on standard error and reads trimmed answers from standard input. The yes/no
 * questions and the menu build on promptLine, which turns a failed read into an empty answer, and
 * they take that as no or cancel. Passwords are read separately so that real read errors reach the
 * caller.
 */
#include "console/prompt.h"

#include <charconv>

#include "console/log.h"
#include "core/text.h"
#include "host/terminal.h"

namespace console {

bool IsYes(std::string_view answer) {
  auto a = core::ToLower(core::Trim(answer));
  return a == "y" || a == "yes";
}

std::string promptLine(const std::string& prompt) {
  WriteStderr(prompt);
  auto line = host::ReadStdinLine();
  if (!line) return {};
  return std::string(core::Trim(*line));
}

core::Result<std::string> promptPassword(const std::string& prompt) {
  if (host::StdinIsTerminal()) {
    auto line = host::ReadStdinLineNoEcho([&] { WriteStderr(prompt); });
    WriteStderr("\n");  // the operator's Enter was not echoed
    if (!line) return core::Failf("failed to read password: {}", line.error().text());
    return std::string(core::Trim(*line));
  }
  WriteStderr(prompt);
  auto line = host::ReadStdinLine();
  if (!line) {
    // Piped input that has ended counts as an empty password; other failures are passed on.
    if (line.error().is(core::ErrorKind::kEndOfInput)) return std::string();
    return std::unexpected(line.error());
  }
  return std::string(core::Trim(*line));
}

bool askYesNo(const std::string& question) {
  return IsYes(promptLine(question + " [y/N]: "));
}

bool confirm(const std::string& question) {
  return askYesNo(question);
}

core::Result<int> promptChoice(const std::string& title, const std::vector<std::string>& options) {
  std::string menu = "\n" + title + "\n";
  for (size_t i = 0; i < options.size(); ++i) menu += fmt::format("  {}) {}\n", i + 1, options[i]);
  menu += "  0) Cancel\n";
  WriteStderr(menu);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = promptLine("Choice [0]: ");
    if (answer.empty() || answer == "0") return 0;
    std::string_view digits = answer;
    // The sign is dropped only for the digit check; the number is parsed from the full answer.
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    long n = 0;
    bool numeric =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric) {
      // from_chars accepts a minus but not a plus, so a plus is skipped: "+2" selects 2, while
      // "-1" parses and then fails the range check.
      auto [p, ec] = std::from_chars(answer.data() + (answer.front() == '+' ? 1 : 0),
                                     answer.data() + answer.size(), n);
      // A number too large for long fails here and counts as an invalid answer.
      numeric = ec == std::errc() && p == answer.data() + answer.size();
    }
    if (numeric && n >= 1 && n <= static_cast<long>(options.size())) return static_cast<int>(n);
    Warnf("Invalid selection: {}", answer);
  }
  return core::Fail("no valid selection made");
}

}  // namespace console
