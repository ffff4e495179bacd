#include "console/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "console/progress.h"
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
constexpr std::string_view kEraseLine = "\033[K";  // from the cursor to the end of the line

constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// Text and pad together fill ten columns, so messages line up: "[OK]" is 4 plus 6 spaces,
// "[UPGRADE]" 9 plus 1. A new label must keep that sum.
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
  // Steps have no label; FormatLine handles them before it gets here.
  return {};
}

// The bytes as they are: only for text already made printable and the
// console's own sequences.
void WriteRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on from where the last one
    // stopped.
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

bool InvisibleFormat(char32_t cp) {
  // Categories Cf, Zl and Zp as Python's unicodedata (Unicode 14) lists them:
  //   [c for c in range(0x110000) if unicodedata.category(chr(c)) in ("Cf", "Zl", "Zp")]
  // joined into ranges.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (cp < lo) return false;
    if (cp <= hi) return true;
  }
  return false;
}

std::string Printable(std::string_view text, Breaks breaks) {
  // Under the message column of a labelled line.
  constexpr std::string_view kContinuation = "\n                   ";
  if (breaks == Breaks::kIndent)
    while (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\n') {
      out += breaks == Breaks::kEscape ? "\\n" : breaks == Breaks::kIndent ? kContinuation : "\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (size_t len = core::Utf8SequenceAt(text, i); len == 0) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      // A terminal takes U+009B as CSI just like ESC [.
      if (cp < 0xA0 || InvisibleFormat(cp))
        out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<uint32_t>(cp))
                           : fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      else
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

std::string FormatLine(Level level, std::string_view msg, std::string_view timestamp,
                       Breaks breaks) {
  std::string s = Prefix(timestamp);
  const std::string shown = Printable(msg, breaks == Breaks::kKeep ? Breaks::kEscape : breaks);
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

void LogBlock(Level level, std::string_view msg) {
  WriteRaw(FormatLine(level, msg, Timestamp(), Breaks::kIndent));
}

std::string SpinnerFrame(std::string_view timestamp, size_t frame, std::string_view msg,
                         std::string_view progress) {
  std::string line = "\r" + Prefix(timestamp);
  line.append(kCyan)
      .append(kFrames[frame % 10])
      .append(kReset)
      .append(" ")
      .append(Printable(msg, Breaks::kEscape));
  // Progress changes length: clear what a longer frame left behind.
  if (!progress.empty())
    line.append(": ").append(Printable(progress, Breaks::kEscape)).append(kEraseLine);
  return line;
}

std::string SpinnerLogLine(std::string_view timestamp, std::string_view msg,
                           std::string_view progress) {
  std::string line = Prefix(timestamp);
  line.append(kCyan)
      .append(kFrames[0])
      .append(kReset)
      .append(" ")
      .append(Printable(msg, Breaks::kEscape));
  if (!progress.empty()) line.append(": ").append(Printable(progress, Breaks::kEscape));
  return line.append("\n");
}

std::string SpinnerEndLine(std::string_view timestamp, bool ok, std::string_view msg,
                           bool repaint) {
  std::string line = repaint ? "\r" : "";
  line += Prefix(timestamp);
  if (ok)
    line.append(kGreen).append("[OK]").append(kReset).append("      ");
  else
    line.append(kRed).append("[FAIL]").append(kReset).append("    ");
  return line.append(Printable(msg, Breaks::kEscape)).append("\n");
}

bool LogSchedule::Due(std::chrono::steady_clock::time_point now) {
  // With a 30 s period started at 0 and a call at 95 s, this returns true once and moves next_ to
  // 120 s. The period must be positive or the loop below would not end.
  if (now < next_) return false;
  while (next_ <= now) next_ += period_;
  return true;
}

namespace {

// The running spinners, for EndSpinners.
std::mutex& spinnersMu() {
  static std::mutex mu;
  return mu;
}
std::set<Spinner*>& spinners() {
  static std::set<Spinner*> set;
  return set;
}

}  // namespace

void EndSpinners() {
  std::lock_guard lk(spinnersMu());
  for (Spinner* s : spinners()) s->StopFail();
}

Spinner::Spinner(std::string msg, Options opts) : msg_(std::move(msg)), opts_(opts) {
  terminal_ = opts.output == Output::kTerminal ||
              (opts.output == Output::kAuto && ::isatty(STDERR_FILENO) == 1);
  // Known to EndSpinners before anything is written: an interrupt right after
  // the start line must still end it. EndSpinners takes the same two locks in
  // this order, so it waits until the start line and the thread are there.
  std::unique_lock all(spinnersMu());
  spinners().insert(this);
  std::unique_lock lock(mu_);
  all.unlock();
  // Off a terminal the start line is written before the owner goes on, so
  // the log reads in order.
  if (!terminal_) WriteRaw(SpinnerLogLine(Timestamp(), msg_, ""));
  try {
    task_ = std::thread([this] { Run(); });
  } catch (...) {
    lock.unlock();
    std::lock_guard lk(spinnersMu());
    spinners().erase(this);
    throw;
  }
}

Spinner::~Spinner() {
  Stop(false);
  std::lock_guard lk(spinnersMu());
  spinners().erase(this);
}

void Spinner::SetProgress(Describe describe) {
  std::lock_guard lock(describe_mu_);
  describe_ = std::move(describe);
}

core::CountBytes Spinner::ShowBytes(std::string verb, uint64_t total) {
  // Shared by the describing callback and the returned counter, so the counter stays valid after
  // the spinner is destroyed.
  auto meter = std::make_shared<ByteMeter>(std::move(verb), total);
  SetProgress([meter](std::chrono::steady_clock::time_point now) { return meter->Describe(now); });
  return [meter](uint64_t n) { meter->Add(n); };
}

std::string Spinner::Progress(std::chrono::steady_clock::time_point now) {
  Describe describe;
  {
    // The callback is copied under the lock and called outside it, so a slow one does not block
    // SetProgress.
    std::lock_guard lock(describe_mu_);
    describe = describe_;
  }
  return describe ? describe(now) : std::string();
}

// Plain sleeps in short slices rather than a timed wait on a condition: a
// stop still ends the wait within a slice, and a clock run faster for a test
// (libfaketime) speeds these sleeps up as well.
bool Spinner::SleepUnlessStopped(std::chrono::milliseconds d) {
  // 80 ms / 8 = 10 ms, roughly the longest a stop waits for this sleep to end.
  constexpr std::chrono::milliseconds kSlice = kFrameInterval / 8;
  for (auto left = d; left.count() > 0; left -= kSlice) {
    if (stop_.load()) return true;
    std::this_thread::sleep_for(std::min(kSlice, left));
  }
  return stop_.load();
}

void Spinner::Run() {
  using Clock = std::chrono::steady_clock;
  if (terminal_) {
    for (size_t frame = 0; !stop_.load(); ++frame) {
      std::string progress = Progress(Clock::now());
      std::string line = SpinnerFrame(Timestamp(), frame, msg_, progress);
      // SpinnerFrame erases the rest of the line only when there is progress. Once progress has
      // been painted, a frame without any must erase the leftover itself.
      if (progress.empty() && painted_progress_) line.append(kEraseLine);
      painted_progress_ = painted_progress_ || !progress.empty();
      WriteRaw(line);
      if (SleepUnlessStopped(kFrameInterval)) return;
    }
    return;
  }
  LogSchedule schedule(Clock::now(), opts_.log_period);
  // Wakes every 80 ms although lines are due far less often, so the schedule is checked closely
  // and a stop is not held up by log_period.
  while (!SleepUnlessStopped(kFrameInterval)) {
    auto now = Clock::now();
    if (!schedule.Due(now)) continue;
    // A step that has nothing to report adds no lines: its start line and
    // timestamps already say how long it has run.
    if (auto progress = Progress(now); !progress.empty())
      WriteRaw(SpinnerLogLine(Timestamp(), msg_, progress));
  }
}

void Spinner::Stop(bool ok) {
  // Held through the join and the final write, so a concurrent second stop returns only after the
  // line is out. Run never takes mu_, so joining here cannot deadlock.
  std::lock_guard lock(mu_);
  if (stopped_) return;  // a second stop is ignored
  stopped_ = true;
  stop_.store(true);
  // Must come before the final line: no frame can then follow it, and painted_progress_, which the
  // thread writes without a lock, can be read.
  if (task_.joinable()) task_.join();
  std::string line = SpinnerEndLine(Timestamp(), ok, msg_, terminal_);
  // Goes in before the newline; after it, the sequence would clear the next line and leave the old
  // progress visible. Logs never get it, as only terminal frames set the flag.
  if (painted_progress_) line.insert(line.size() - 1, kEraseLine);
  WriteRaw(line);
}

void Spinner::StopOK() {
  Stop(true);
}
void Spinner::StopFail() {
  Stop(false);
}

}  // namespace console
