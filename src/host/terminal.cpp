#include "host/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace host {
namespace {

constexpr size_t kMaxLine = 65535;

// Reads byte by byte so nothing typed ahead is swallowed for later prompts
// or for child processes that share our standard input.
core::Result<std::string> ReadLineRaw() {
  std::string line;
  bool any = false;
  while (true) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::strerror(errno));
    }
    if (n == 0) {
      if (!any) return core::Fail("EOF", core::ErrorKind::kEndOfInput);
      break;  // a last line without its line feed still counts
    }
    any = true;
    if (c == '\n') break;
    if (line.size() >= kMaxLine) return core::Fail("input line too long (over 65535 bytes)");
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool StdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

core::Result<std::string> ReadStdinLine() {
  return ReadLineRaw();
}

core::Result<std::string> ReadStdinLineNoEcho(const std::function<void()>& prompt) {
  auto show = [&] {
    if (prompt) prompt();
  };
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) {
    show();
    return core::Fail(std::strerror(errno));
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Input typed before the prompt is dropped; the prompt shows only once echo
  // is off, so an answer typed right after it is neither echoed nor flushed.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    show();
    return core::Fail(std::strerror(errno));
  }
  show();
  auto line = ReadLineRaw();
  // No flush here: what is typed after Enter answers the next question.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  return line;
}

}  // namespace host
