// The console log: coloured, time-stamped lines on standard error, one write
// per line, and a spinner for long waits.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace console {

enum class Level { kInfo, kSuccess, kWarn, kError, kUpgrade, kNew, kStep };

// Builds the full line (colours, timestamp, label, message, newline).
std::string FormatLine(Level level, std::string_view msg, std::string_view timestamp);
std::string Timestamp();  // local "HH:MM:SS"
void WriteStderr(std::string_view bytes);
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
