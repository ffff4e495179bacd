/*
 * Turns a byte count and elapsed time into progress text. ByteMeter takes counts through an atomic
 * from any thread, while a mutex keeps the name, total and start time consistent between Restart
 * and Describe.
 */
#include "console/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"

namespace console {

std::string TransferText(uint64_t done, uint64_t total, std::string_view verb,
                         std::chrono::duration<double> elapsed) {
  double secs = elapsed.count();
  // A rate of 0 means unknown and ends the text before the speed and time left.
  double rate = secs >= 1.0 && done > 0 ? static_cast<double>(done) / secs : 0;
  std::string text;
  if (total > 0) {
    // A dump that grew past its header's size is still not done.
    uint64_t shown = std::min(done, total);
    unsigned pct =
        static_cast<unsigned>(static_cast<double>(shown) * 100.0 / static_cast<double>(total));
    // Rounding in double can reach 100 while a few bytes of a huge total are still missing.
    if (pct == 100 && done < total) pct = 99;
    text = fmt::format("{}% of {} {}", pct, core::SizeText(total), verb);
  } else {
    text = fmt::format("{} {}", core::SizeText(done), verb);
  }
  if (rate <= 0) return text;
  text += fmt::format(", {}/s", core::SizeText(static_cast<uint64_t>(rate)));
  if (total > done) {
    // Rounded up, so 100 bytes left at 30 a second gives 4 s, and unfinished work never shows 0 s.
    double left = std::ceil(static_cast<double>(total - done) / rate);
    // Beyond a day the figure says nothing an operator can act on.
    if (left < 86400.0)
      text +=
          ", " + core::FormatDuration(std::chrono::seconds(static_cast<int64_t>(left))) + " left";
  }
  return text;
}

ByteMeter::ByteMeter(std::string verb, uint64_t total, ProgressClock::time_point start)
    : verb_(std::move(verb)), total_(total), start_(start) {}

core::CountBytes ByteMeter::Counter() {
  return [this](uint64_t n) { Add(n); };
}

void ByteMeter::Restart(std::string what, uint64_t total, ProgressClock::time_point start) {
  std::lock_guard lock(mu_);
  what_ = std::move(what);
  total_ = total;
  start_ = start;
  // Reset under the lock, so Describe cannot pair the old count with the new total.
  done_.store(0, std::memory_order_relaxed);
}

std::string ByteMeter::Describe(ProgressClock::time_point now) const {
  std::lock_guard lock(mu_);
  std::string text = TransferText(done(), total_, verb_, now - start_);
  return what_.empty() ? text : what_ + ": " + text;
}

}  // namespace console
