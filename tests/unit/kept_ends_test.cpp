#include "core/kept_ends.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

std::string Fed(std::string_view text, size_t end, size_t chunk) {
  KeptEnds k(end);
  for (size_t i = 0; i < text.size(); i += chunk) k.Append(text.substr(i, chunk));
  EXPECT_EQ(k.size(), text.size());
  return k.Text();
}

std::string Lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("line {:04}\n", i);  // 10 bytes each
  return s;
}

TEST(KeptEnds, ShortTextIsKeptAsItIs) {
  for (size_t size : {0u, 1u, 63u, 64u}) {
    std::string text(size, 'x');
    EXPECT_EQ(Fed(text, 32, 5), text) << size;
  }
}

// However it arrives, the same ends are kept: chunks smaller than an end,
// larger than both, and all at once.
TEST(KeptEnds, KeepsTheEndsWhateverTheChunks) {
  const std::string text = Lines(1000);
  const std::string expected = Lines(10) + "… 9800 bytes left out …\n" + text.substr(9900);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{100}, size_t{150}, size_t{4096}, text.size()})
    EXPECT_EQ(Fed(text, 100, chunk), expected) << chunk;
}

TEST(KeptEnds, CutsAtLineEndsNearTheEdgesOnly) {
  struct Case {
    const char* name;
    std::string text, expected;
  } cases[] = {
      // Newlines a few bytes inside the edges: whole lines on both sides.
      {"near", std::string(18, 'a') + "\n" + std::string(50, 'b') + "\n" + std::string(16, 'c'),
       std::string(18, 'a') + "\n… 51 bytes left out …\n" + std::string(16, 'c')},
      // No newline near an edge: cut where the end is, the note on its own line.
      {"far", "\n" + std::string(40, 'a') + std::string(40, 'b') + "\n",
       "\n" + std::string(19, 'a') + "\n… 42 bytes left out …\n" + std::string(19, 'b') + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fed(c.text, 20, 3), c.expected) << c.name;
}

// A multi-byte character is never cut in two at either edge.
TEST(KeptEnds, NeverSplitsACharacter) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "é€";  // 2 + 3 bytes
  for (size_t end : {7u, 8u, 9u, 10u, 11u}) {
    auto out = Fed(text, end, 4);
    auto note = out.find("\n… ");
    ASSERT_NE(note, std::string::npos) << end;
    std::string head = out.substr(0, note);
    std::string tail = out.substr(out.find("…\n", note + 4) + std::string("…\n").size());
    EXPECT_EQ(text.substr(0, head.size()), head) << end;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << end;
    EXPECT_TRUE(head.size() % 5 == 0 || head.size() % 5 == 2) << end << ": " << head;
    EXPECT_TRUE(tail.size() % 5 == 0 || tail.size() % 5 == 3) << end << ": " << tail;
    uint64_t left = text.size() - head.size() - tail.size();
    EXPECT_NE(out.find(fmt::format("… {} bytes left out …", left)), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace core
