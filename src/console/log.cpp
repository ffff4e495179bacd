#include "console/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"

namespace console {
namespace {

constexpr std::string_view kGrey = "\033[90m";
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kCyan = "\033[36m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kBlue = "\033[34m";
constexpr std::string_view kBlueBold = "\033[34m\033[1m";

constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

struct Label {
  std::string_view colour, text, pad;
};

Label LabelFor(Level level) {
  switch (level) {
    case Level::kInfo:
      return {kCyan, "[INFO]", "    "};
    case Level::kSuccess:
      return {kGreen, "[OK]", "      "};
    case Level::kWarn:
      return {kYellow, "[WARN]", "    "};
    case Level::kError:
      return {kRed, "[ERROR]", "   "};
    case Level::kUpgrade:
      return {kBlue, "[UPGRADE]", " "};
    case Level::kNew:
      return {kBlueBold, "[NEW]", "     "};
    case Level::kStep:
      break;
  }
  return {};
}

// The bytes as they are: only for text already made printable and the
// console's own sequences.
void WriteRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken stderr
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Prefix(std::string_view timestamp) {
  std::string s;
  s.append(kGrey).append(timestamp).append(kReset).append(" ");
  return s;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (size_t len = core::Utf8SequenceAt(text, i); len == 0) {
      out += fmt::format("\\x{:02x}", c);
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // A terminal takes U+009B as CSI just like ESC [.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 1;
    } else {
      out.append(text.substr(i, len));
      i += len - 1;
    }
  }
  return out;
}

std::string Timestamp() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[16];
  ::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string FormatLine(Level level, std::string_view msg, std::string_view timestamp) {
  std::string s = Prefix(timestamp);
  const std::string shown = Printable(msg);
  if (level == Level::kStep) {
    s.append(kBold).append("▸ ").append(shown).append(kReset).append("\n");
    return s;
  }
  auto l = LabelFor(level);
  s.append(l.colour).append(l.text).append(kReset).append(l.pad).append(shown).append("\n");
  return s;
}

void WriteStderr(std::string_view text) {
  WriteRaw(Printable(text));
}

void Log(Level level, std::string_view msg) {
  WriteRaw(FormatLine(level, msg, Timestamp()));
}

Spinner::Spinner(std::string msg) : msg_(Printable(msg)) {
  task_ = std::thread([this] { Run(); });
}

Spinner::~Spinner() {
  Stop(false);
}

void Spinner::Run() {
  for (size_t frame = 0; !stop_.load(); ++frame) {
    std::string line = "\r" + Prefix(Timestamp());
    line.append(kCyan).append(kFrames[frame % 10]).append(kReset).append(" ").append(msg_);
    WriteRaw(line);
    // Sleep in small slices so a stop returns well within one frame.
    for (int i = 0; i < 8 && !stop_.load(); ++i) std::this_thread::sleep_for(kFrameInterval / 8);
  }
}

void Spinner::Stop(bool ok) {
  std::lock_guard lock(mu_);
  if (stopped_) return;  // a second stop is ignored
  stopped_ = true;
  stop_.store(true);
  if (task_.joinable()) task_.join();
  std::string line = "\r" + Prefix(Timestamp());
  if (ok)
    line.append(kGreen).append("[OK]").append(kReset).append("      ");
  else
    line.append(kRed).append("[FAIL]").append(kReset).append("    ");
  line.append(msg_).append("\n");
  WriteRaw(line);
}

void Spinner::StopOK() {
  Stop(true);
}
void Spinner::StopFail() {
  Stop(false);
}

}  // namespace console
