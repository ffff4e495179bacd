// What a program printed, kept for messages: its first and last bytes and a
// note of how much was left out between, so a child that prints without end
// costs a fixed amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

class KeptEnds {
 public:
  static constexpr size_t kDefaultEnd = 16 * 1024;

  explicit KeptEnds(size_t end = kDefaultEnd) : end_(end) {}

  void Append(std::string_view data);
  uint64_t size() const { return total_; }  // every byte appended

  // Everything when little enough came (up to about three ends); otherwise the head, a line
  // "… N bytes left out …" and the tail, cut at line ends near the edges.
  std::string Text() const;

 private:
  size_t end_;
  uint64_t total_ = 0;
  std::string head_;
  std::string tail_;  // up to twice end_ + 1: trimmed to end_ + 1 when it grows past
};

}  // namespace core
