/*
 * Checks that ParallelGzipWriter turns its input into one gzip member that inflates back to the
 * same bytes, for sizes around the block boundary and several thread counts. Compress passes the
 * input to Write in pieces, calls Finish and collects what reaches the sink; Gunzip decodes that
 * with zlib and counts the members. Further tests measure the gain from repeats across blocks, run
 * the gzip program on the output and make the sink fail partway.
 */
#include "backup/archive/parallel_gzip.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace backup::archive {
namespace {

constexpr size_t kBlock = ParallelGzipWriter::kDefaultBlock;

// Text-like input with repeats inside and across blocks, so dictionaries
// matter, mixed with incompressible stretches.
std::string Input(size_t n, unsigned seed = 1) {
  // A given seed yields the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 4096 && out.size() < n; ++i) out.push_back(static_cast<char>(rng()));
    } else {
      out += "INSERT INTO device VALUES (" + std::to_string(rng() % 1000) + ", 'key-" +
             std::to_string(rng() % 50) + "');\n";
    }
  }
  // The last INSERT line can run past n, so the text is cut to the exact length.
  out.resize(n);
  return out;
}

struct Inflated {
  std::string data;
  int members = 0;
  bool ok = false;
};

// Inflates member by member (windowBits 15+16), so a second member shows.
Inflated Gunzip(const std::string& gz) {
  Inflated r;
  size_t off = 0;
  while (off < gz.size()) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return r;
    // zlib declares its input pointer without const, though inflate does not write through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + off));
    zs.avail_in = static_cast<uInt>(gz.size() - off);
    char buf[65536];
    int rc;
    // Z_OK means there is more to do, for example after a full buffer. Truncated input ends the
    // loop with an error code, since no progress is possible.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      r.data.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    // What inflate left unread begins the next member: with 100 bytes in all and 20 left over, off
    // becomes 80.
    off = gz.size() - zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return r;
    ++r.members;
  }
  // Empty gz has no members and is not ok, so even empty input must produce a complete member.
  r.ok = r.members > 0;
  return r;
}

std::string Compress(const std::string& in, unsigned threads, size_t write_size) {
  std::string out;
  ParallelGzipWriter w(
      [&](std::string_view d) -> core::Result<void> {
        out.append(d);
        return {};
      },
      6, threads);
  // Empty input never enters the loop, and Finish alone writes the member. substr shortens the
  // last piece to what is left.
  for (size_t off = 0; off < in.size(); off += write_size) {
    auto r = w.Write(std::string_view(in).substr(off, write_size));
    EXPECT_TRUE(r) << r.error().text();
  }
  auto r = w.Finish();
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

TEST(ParallelGzipTest, OneMemberThatInflatesToTheInput) {
  for (size_t size :
       {size_t{0}, size_t{1}, kBlock - 1, kBlock, kBlock + 1, 5 * kBlock + 17, size_t{6} << 20}) {
    for (unsigned threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", threads " << threads);
      std::string in = Input(size, static_cast<unsigned>(size));
      // Odd write sizes make writes straddle block boundaries.
      std::string gz = Compress(in, threads, 10007);
      Inflated back = Gunzip(gz);
      ASSERT_TRUE(back.ok);
      EXPECT_EQ(back.members, 1);
      // EXPECT_EQ would print both strings on failure, which can be megabytes of binary data.
      EXPECT_TRUE(back.data == in);
    }
  }
}

TEST(ParallelGzipTest, BlocksUseThePreviousBlockAsDictionary) {
  // 16 KiB of noise repeated over 8 blocks: with dictionaries only the first
  // copy costs anything; without them every block would pay for one copy.
  std::mt19937 rng(5);
  std::string chunk(16 * 1024, '\0');
  for (auto& c : chunk) c = static_cast<char>(rng());
  std::string in;
  for (int i = 0; i < 64; ++i) in += chunk;
  std::string gz = Compress(in, 2, 65536);
  EXPECT_TRUE(Gunzip(gz).data == in);
  // The limit is 32 KiB. Eight blocks that each paid for their own copy would need about 128 KiB.
  EXPECT_LT(gz.size(), 2 * chunk.size());
}

TEST(ParallelGzipTest, SystemGzipAcceptsTheOutput) {
  std::string in = Input(3 * kBlock + 5, 3);
  std::string gz = Compress(in, 2, 4096);
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char tmpl[] = "/tmp/oxa-pgz-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/out.gz";
  // The temporary stream closes at the end of the statement, so the file is complete before gzip
  // reads it.
  std::ofstream(path, std::ios::binary) << gz;
  std::string cmd = "gzip -t " + path + " && gzip -dc " + path + " | cmp -s - " + dir + "/in";
  std::ofstream(dir + "/in", std::ios::binary) << in;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove_all(dir);
}

TEST(ParallelGzipTest, SinkFailureStopsTheStream) {
  int calls = 0;
  ParallelGzipWriter w(
      [&](std::string_view) -> core::Result<void> {
        if (++calls == 3) return core::Fail("write archive: No space left on device");
        return {};
      },
      6, 2);
  std::string in = Input(20 * kBlock);
  core::Result<void> r;
  for (size_t off = 0; off < in.size() && r; off += 65536)
    r = w.Write(std::string_view(in).substr(off, 65536));
  // The sink's error can come back from a Write or not until Finish, so both are tried until one
  // fails.
  if (r) r = w.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write archive: No space left on device");
  // Later calls keep failing and write nothing more.
  EXPECT_FALSE(w.Write("x"));
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace backup::archive
