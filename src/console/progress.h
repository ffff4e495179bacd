// How far a long step is, as text for the spinner's line: bytes moved, the
// rate, and with a known total the share done and the time left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/progress.h"

namespace console {

using ProgressClock = std::chrono::steady_clock;

// "1.2 GB written, 40.1 MB/s" without a total; "45% of 1.2 GB read, 12.3 MB/s,
// 1m20s left" with one. The rate and the time left appear once a second has
// passed and something moved (before that they would be noise).
std::string TransferText(uint64_t done, uint64_t total, std::string_view verb,
                         std::chrono::duration<double> elapsed);

// Counts the bytes of a step (from any thread) and describes them. The clock
// starts at construction or at Restart, which also names the piece the count
// is about (an archive entry) and its size (0: unknown).
class ByteMeter {
 public:
  explicit ByteMeter(std::string verb, uint64_t total = 0,
                     ProgressClock::time_point start = ProgressClock::now());

  void Add(uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  core::CountBytes Counter();  // valid only while the meter lives
  void Restart(std::string what, uint64_t total,
               ProgressClock::time_point start = ProgressClock::now());

  // "what: " and the transfer text.
  std::string Describe(ProgressClock::time_point now) const;

 private:
  const std::string verb_;
  std::atomic<uint64_t> done_{0};
  mutable std::mutex mu_;  // guards the rest
  std::string what_;
  uint64_t total_;
  ProgressClock::time_point start_;
};

}  // namespace console
