/*
 * Tests the streaming gzip writer and reader by round trip, against zlib's own decoder, and with
 * damaged input. Compress collects what the writer sends to its sink, and Decompress feeds the
 * reader in tiny pieces, so data crosses many call boundaries. The damage cases pin the error
 * texts and the rule that intact bytes are delivered before the error.
 */
#include "backup/archive/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace backup::archive {
namespace {

// write_slice must be above 0, or the loop would not advance. Empty data skips Write altogether,
// so Finish alone has to produce a valid stream.
std::string Compress(std::string_view data, size_t write_slice = 1 << 20) {
  std::string out;
  GzipWriter w([&](std::string_view chunk) -> core::Result<void> {
    out.append(chunk);
    return {};
  });
  for (size_t off = 0; off < data.size(); off += write_slice)
    EXPECT_TRUE(w.Write(data.substr(off, write_slice)));
  EXPECT_TRUE(w.Finish());
  return out;
}

// Reads `gz` through a source that hands out at most `step` bytes per call.
core::Result<std::string> Decompress(const std::string& gz, size_t step = 7) {
  size_t off = 0;
  GzipReader r([&](char* buf, size_t cap) -> core::Result<size_t> {
    // Returns the smallest of the room, the step and what is left. Once the input is used up this
    // is 0, which tells the reader that the source has ended.
    size_t n = std::min({cap, step, gz.size() - off});
    std::copy_n(gz.data() + off, n, buf);
    off += n;
    return n;
  });
  std::string out;
  char buf[1000];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // A count of 0 marks the clean end of the stream. On an error the text gathered so far is
    // discarded and only the error is returned.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string Noise(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  // About one byte in seven is arbitrary and the rest are a, b or c, so the data shrinks but not
  // to almost nothing. The fixed seed makes each run use the same bytes.
  for (auto& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);
  return s;
}

TEST(GzipTest, RoundTripsAndZlibAgrees) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{300000}}) {
    std::string data = Noise(size);
    std::string gz = Compress(data, 4096);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty data.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    auto back = Decompress(gz);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, data) << size;
    // zlib's own one-shot decoder reads it too (one member, valid trailer).
    std::string plain(size + 1, '\0');
    z_stream zs{};
    // 31 is 15 for the largest window plus 16 to accept only the gzip format. The output buffer
    // has one spare byte, so surplus output would show in total_out.
    inflateInit2(&zs, 31);
    zs.next_in = reinterpret_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_out = static_cast<uInt>(plain.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.total_out, size);
    inflateEnd(&zs);
  }
}

TEST(GzipTest, ConcatenatedMembersReadAsOneStream) {
  auto back = Decompress(Compress("hello ") + Compress("world"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "hello world");
}

TEST(GzipTest, DamageIsAnErrorNeverShortData) {
  std::string gz = Compress(Noise(50000));
  std::string bad_crc = gz;
  // The trailer is 4 bytes of CRC followed by 4 bytes of length. Position size-6 therefore falls
  // in the CRC and size-2 in the length.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  std::string bad_len = gz;
  bad_len[bad_len.size() - 2] ^= 0x01;
  std::string flipped = gz;
  flipped[gz.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    std::string input;
    std::string error_prefix;
  } cases[] = {
      {"not gzip", "PK\x03\x04 zip file", "gzip: invalid header"},
      {"empty", "", "EOF"},
      {"truncated", gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {"no trailer", gz.substr(0, gz.size() - 8), "unexpected EOF"},
      {"crc", bad_crc, "gzip: invalid checksum"},
      {"length", bad_len, "gzip: invalid checksum"},
      {"garbage after", gz + "xyz", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    // Input with no bytes gives "EOF", while a stream cut partway gives "unexpected EOF". Bytes
    // after a complete member are taken as the header of another one, so the trailing "xyz" is an
    // invalid header.
    auto r = Decompress(c.input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().text().starts_with(c.error_prefix)) << c.what << ": " << r.error().text();
  }
  // A flipped byte in the middle is caught one way or another.
  EXPECT_FALSE(Decompress(flipped));
}

TEST(GzipTest, BytesBeforeTheDamageComeFirstThenTheError) {
  std::string data = Noise(200000);
  std::string gz = Compress(data);
  std::string cut = gz.substr(0, gz.size() / 2);
  size_t off = 0;
  GzipReader r([&](char* buf, size_t cap) -> core::Result<size_t> {
    size_t n = std::min(cap, cut.size() - off);
    std::copy_n(cut.data() + off, n, buf);
    off += n;
    return n;
  });
  // One read asks for more than the stream holds: it returns the intact part.
  std::string out(data.size(), '\0');
  auto n = r.Read(out.data(), out.size());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_GT(*n, 0u);
  EXPECT_LT(*n, data.size());
  EXPECT_EQ(out.substr(0, *n), data.substr(0, *n));
  // Asked twice to show that the error persists once the intact bytes are handed out, and does not
  // turn into a normal end of stream.
  for (int i = 0; i < 2; ++i) {
    auto again = r.Read(out.data(), out.size());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "unexpected EOF");
  }
}

TEST(GzipTest, SinkErrorStopsTheWriter) {
  GzipWriter w([](std::string_view) -> core::Result<void> { return core::Fail("disk full"); });
  auto r = w.Write(Noise(1 << 20));
  // The writer may hold output back, so Write can succeed before the sink is first called. In that
  // case the failure has to come out of Finish.
  if (r) r = w.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
}

}  // namespace
}  // namespace backup::archive
