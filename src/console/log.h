// The console log: coloured, time-stamped lines on standard error, one write
// per line, and a spinner for long waits.
//
// Everything shown on the terminal goes through here, and every text handed
// in (formatted messages with their arguments, prompts, menus, error texts) is
// made printable on the way out: control characters other than tab and
// newline are escaped, so an HTTP body, a child's output, a file's content or
// an archive name cannot move the cursor, clear the screen or retitle the
// window. The console's own colour codes are added after that, here only.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace console {

enum class Level { kInfo, kSuccess, kWarn, kError, kUpgrade, kNew, kStep };

// `text` with every C0 control but tab and newline, DEL and each byte that is
// not part of well-formed UTF-8 shown as \xNN, and C1 controls (U+0080 to
// U+009F) as \u00NN; everything else as it is.
std::string Printable(std::string_view text);

// Builds the full line (colours, timestamp, label, printable message, newline).
std::string FormatLine(Level level, std::string_view msg, std::string_view timestamp);
std::string Timestamp();  // local "HH:MM:SS"
// Plain text without a timestamp (prompts, menus, the final error), printable.
void WriteStderr(std::string_view text);
void Log(Level level, std::string_view msg);

template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... a) {
  Log(Level::kInfo, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void Successf(fmt::format_string<Args...> f, Args&&... a) {
  Log(Level::kSuccess, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... a) {
  Log(Level::kWarn, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... a) {
  Log(Level::kError, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void Upgradingf(fmt::format_string<Args...> f, Args&&... a) {
  Log(Level::kUpgrade, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void Newf(fmt::format_string<Args...> f, Args&&... a) {
  Log(Level::kNew, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void Stepf(fmt::format_string<Args...> f, Args&&... a) {
  Log(Level::kStep, fmt::format(f, std::forward<Args>(a)...));
}

// Animates one line until StopOK or StopFail replaces it with a final line.
class Spinner {
 public:
  explicit Spinner(std::string msg);
  ~Spinner();  // stops with StopFail if the owner forgot
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void StopOK();
  void StopFail();

  static constexpr std::chrono::milliseconds kFrameInterval{80};

 private:
  void Run();
  void Stop(bool ok);

  std::string msg_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool stopped_ = false;
  std::thread task_;
};

template <typename... Args>
std::unique_ptr<Spinner> StartSpinner(fmt::format_string<Args...> f, Args&&... a) {
  return std::make_unique<Spinner>(fmt::format(f, std::forward<Args>(a)...));
}

}  // namespace console
