#include "core/kept_ends.h"

#include <fmt/format.h>

#include <algorithm>

namespace core {
namespace {

bool Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length a UTF-8 lead byte announces; 1 for anything else.
size_t SequenceLength(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// Where the head may end: after its last newline when that is near the edge,
// else before a UTF-8 sequence the edge cuts.
size_t HeadCut(std::string_view head) {
  size_t nl = head.rfind('\n');
  if (nl != std::string_view::npos && head.size() - (nl + 1) <= head.size() / 4) return nl + 1;
  size_t lead = head.size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    if (!Continuation(head[lead])) break;
  }
  if (lead < head.size() && !Continuation(head[lead]) &&
      lead + SequenceLength(head[lead]) > head.size())
    return lead;
  return head.size();
}

// Where the tail may start: at once when the byte before it ended a line,
// after its first newline when that is near the edge, else at the start of
// a UTF-8 sequence.
size_t TailCut(std::string_view tail, bool at_line_start) {
  if (at_line_start) return 0;
  size_t nl = tail.find('\n');
  if (nl != std::string_view::npos && nl + 1 < tail.size() && nl + 1 <= tail.size() / 4)
    return nl + 1;
  size_t cut = 0;
  while (cut < 3 && cut < tail.size() && Continuation(tail[cut])) ++cut;
  return cut;
}

}  // namespace

void KeptEnds::Append(std::string_view data) {
  total_ += data.size();
  size_t room = end_ - std::min(end_, head_.size());
  size_t to_head = std::min(room, data.size());
  head_.append(data.substr(0, to_head));
  data.remove_prefix(to_head);
  if (data.empty()) return;
  // One byte more than the end is kept: it tells whether the tail starts a line.
  const size_t keep = end_ + 1;
  if (data.size() >= keep) {
    tail_.assign(data.substr(data.size() - keep));
    return;
  }
  tail_.append(data);
  if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
}

std::string KeptEnds::Text() const {
  if (total_ <= head_.size() + tail_.size()) return head_ + tail_;
  std::string_view head = head_;
  // Bytes were left out, so the tail holds at least one more than its end.
  std::string_view tail = tail_;
  tail.remove_prefix(tail.size() - (end_ + 1));
  bool at_line_start = tail.front() == '\n';
  tail.remove_prefix(1);
  head = head.substr(0, HeadCut(head));
  tail.remove_prefix(TailCut(tail, at_line_start));
  uint64_t left = total_ - head.size() - tail.size();
  std::string out(head);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += fmt::format("… {} bytes left out …\n", left);
  out.append(tail);
  return out;
}

}  // namespace core
