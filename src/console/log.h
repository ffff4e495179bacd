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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/progress.h"

namespace console {

enum class Level { kInfo, kSuccess, kWarn, kError, kUpgrade, kNew, kStep };

// How line breaks in a text are shown.
enum class Breaks {
  kKeep,    // text that is several lines by design: prompts, menus, the final error
  kEscape,  // outside text in one log line: a break shown as \n, so it cannot start a fake line
  kIndent,  // a block shown on purpose (a child's output): each later line indented under
            // the message, so none of them can pass for a line of the log
};

// `text` with every C0 control but tab and newline, DEL and each byte that is
// not part of well-formed UTF-8 shown as \xNN (a carriage return as \r), C1
// controls (U+0080 to U+009F) as \u00NN, and the invisible format characters
// (Unicode categories Cf, Zl and Zp: bidi overrides, zero-width characters,
// U+2028) as \uNNNN, so that nothing can reorder or hide what the operator
// reads; newlines as `breaks` says; everything else as it is.
std::string Printable(std::string_view text, Breaks breaks = Breaks::kKeep);
// True for a code point of the categories Cf, Zl or Zp.
bool InvisibleFormat(char32_t cp);

// Builds the full line (colours, timestamp, label, printable message, newline).
// The message is one line: its line breaks are escaped, or with kIndent
// shown as continuation lines under the message column.
std::string FormatLine(Level level, std::string_view msg, std::string_view timestamp,
                       Breaks breaks = Breaks::kEscape);
std::string Timestamp();  // local "HH:MM:SS"
// Plain text without a timestamp (prompts, menus, the final error), printable.
void WriteStderr(std::string_view text);
void Log(Level level, std::string_view msg);
// A log line whose later lines are a block shown on purpose, such as a
// program's output: they stay lines, indented under the message.
void LogBlock(Level level, std::string_view msg);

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

// Shows that a long step is running, until StopOK or StopFail ends it with a
// final line. On a terminal it animates one line (a frame every 80 ms). On
// anything else (a log file, a pipe) repainting would fill the file with
// frames, so it writes whole lines instead: a start line, a progress line at
// most every `log_period` while a step with progress runs longer than that,
// and the final line.
class Spinner {
 public:
  enum class Output { kAuto, kTerminal, kLog };  // kAuto: kTerminal when stderr is a tty
  struct Options {
    Output output = Output::kAuto;
    std::chrono::milliseconds log_period = std::chrono::seconds(30);
  };
  // What the step has done so far, or "" for nothing to show. Called on the
  // spinner's thread whenever it paints: cheap and safe from any thread.
  using Describe = std::function<std::string(std::chrono::steady_clock::time_point now)>;

  explicit Spinner(std::string msg) : Spinner(std::move(msg), Options{}) {}
  Spinner(std::string msg, Options opts);
  ~Spinner();  // stops with StopFail if the owner forgot
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void SetProgress(Describe describe);
  // Counts bytes into a meter shown on the line; the returned counter may be
  // called from any thread, also after the spinner has gone.
  core::CountBytes ShowBytes(std::string verb, uint64_t total = 0);

  void StopOK();
  void StopFail();

  static constexpr std::chrono::milliseconds kFrameInterval{80};

 private:
  void Run();
  void Stop(bool ok);
  std::string Progress(std::chrono::steady_clock::time_point now);
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  std::string msg_;
  Options opts_;
  bool terminal_ = false;
  bool painted_progress_ = false;  // a frame was longer than the message alone
  std::atomic<bool> stop_{false};
  std::mutex describe_mu_;
  Describe describe_;
  std::mutex mu_;
  bool stopped_ = false;
  std::thread task_;
};

// Ends every running spinner with its failure line, from any thread: an
// interrupt's message then starts a line of its own.
void EndSpinners();

// The spinner's lines as they are written; `progress` may be empty.
std::string SpinnerFrame(std::string_view timestamp, size_t frame, std::string_view msg,
                         std::string_view progress);
std::string SpinnerLogLine(std::string_view timestamp, std::string_view msg,
                           std::string_view progress);
std::string SpinnerEndLine(std::string_view timestamp, bool ok, std::string_view msg, bool repaint);

// When a spinner writing to a log is due to write a progress line: once per
// period after the start, the first after one whole period.
class LogSchedule {
 public:
  LogSchedule(std::chrono::steady_clock::time_point start, std::chrono::milliseconds period)
      : next_(start + period), period_(period) {}
  std::chrono::steady_clock::time_point next() const { return next_; }
  // True when `now` has reached the next line; moves the next one on past
  // `now` (a line missed while the machine slept is not written twice).
  bool Due(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point next_;
  std::chrono::milliseconds period_;
};

template <typename... Args>
std::unique_ptr<Spinner> StartSpinner(fmt::format_string<Args...> f, Args&&... a) {
  return std::make_unique<Spinner>(fmt::format(f, std::forward<Args>(a)...));
}

}  // namespace console
