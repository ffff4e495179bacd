/*
 * Compresses a byte stream into a sink and decompresses one from a pull source, with zlib keeping
 * its state between calls. When writing, input passes through one output buffer that goes to the
 * sink after each deflate call; Finish has to be called to complete the stream, since the
 * destructor only frees zlib's state. When reading, Open and Fill load the input buffer and
 * Inflate drains it into the caller's memory. Read opens the stream itself if needed and holds
 * back an error until the bytes decoded before it are delivered.
 */
#include "backup/archive/gzip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace backup::archive {
namespace {

constexpr size_t kBuf = 128 * 1024;
// 31 in total: 15 window bits give a 32 KiB window, and adding 16 selects the wrapper.
constexpr int kGzipWindow = 15 + 16;  // zlib's gzip wrapper

}  // namespace

GzipWriter::GzipWriter(Sink sink, int level)
    : sink_(std::move(sink)), out_(new unsigned char[kBuf]) {
  // A constructor cannot return a Result, so the outcome is kept in ok_ for Write and Finish to
  // report.
  ok_ = deflateInit2(&zs_, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ok_) deflateEnd(&zs_);
}

core::Result<void> GzipWriter::Deflate(int flush) {
  // A full output buffer means zlib may hold more, so the loop runs until deflate leaves room
  // unused, or with Z_FINISH until Z_STREAM_END.
  do {
    zs_.next_out = out_.get();
    zs_.avail_out = kBuf;
    int rc = deflate(&zs_, flush);
    // Z_BUF_ERROR is no failure here: it appears when the previous pass filled the buffer exactly
    // and nothing is left, and then have is 0 and the sink is not called.
    if (rc == Z_STREAM_ERROR) return core::Fail("gzip: deflate failed");
    size_t have = kBuf - zs_.avail_out;
    if (have > 0)
      if (auto r = sink_(std::string_view(reinterpret_cast<char*>(out_.get()), have)); !r) return r;
    if (flush == Z_FINISH && rc == Z_STREAM_END) return {};
  } while (zs_.avail_out == 0 || (flush == Z_FINISH));
  return {};
}

core::Result<void> GzipWriter::Write(std::string_view data) {
  if (!ok_) return core::Fail("gzip: cannot initialise compressor");
  if (finished_) return core::Fail("gzip: write after finish");
  while (!data.empty()) {
    // avail_in is 32-bit: feed huge buffers in slices.
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(n);
    if (auto r = Deflate(Z_NO_FLUSH); !r) return r;
    data.remove_prefix(n);
  }
  return {};
}

core::Result<void> GzipWriter::Finish() {
  if (!ok_) return core::Fail("gzip: cannot initialise compressor");
  if (finished_) return {};
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  if (auto r = Deflate(Z_FINISH); !r) return r;
  finished_ = true;
  return {};
}

GzipReader::GzipReader(Source source) : source_(std::move(source)), in_(new char[kBuf]) {
  init_ = inflateInit2(&zs_, kGzipWindow) == Z_OK;
}

GzipReader::~GzipReader() {
  if (init_) inflateEnd(&zs_);
}

core::Result<size_t> GzipReader::Fill() {
  auto n = source_(in_.get(), kBuf);
  if (!n) return n;
  zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
  zs_.avail_in = static_cast<uInt>(*n);
  if (*n == 0) eof_ = true;
  return n;
}

core::Result<void> GzipReader::Open() {
  if (!init_) return core::Fail("gzip: cannot initialise decompressor");
  if (opened_) return {};
  // The two magic bytes and the method decide "is this gzip" before any data.
  while (zs_.avail_in < 3 && !eof_) {
    // Keep what we have: move it to the front, then append.
    size_t have = zs_.avail_in;
    if (have > 0 && reinterpret_cast<char*>(zs_.next_in) != in_.get())
      std::memmove(in_.get(), zs_.next_in, have);
    // Appending after the have bytes lets a source that gives one byte per call build up the three
    // bytes at the front of in_.
    auto n = source_(in_.get() + have, kBuf - have);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
    zs_.avail_in = static_cast<uInt>(have + *n);
  }
  // The bytes are only looked at; next_in does not move, because inflate parses the header again
  // itself.
  const auto* p = zs_.next_in;
  if (zs_.avail_in == 0) return core::Fail("EOF");
  if (zs_.avail_in < 3 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8)
    return core::Fail("gzip: invalid header");
  opened_ = true;
  return {};
}

core::Result<size_t> GzipReader::Read(char* buf, size_t cap) {
  if (pending_) return std::unexpected(*pending_);
  if (!opened_)
    if (auto r = Open(); !r) return std::unexpected(r.error());
  if (done_ || cap == 0) return 0;
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(std::min<size_t>(cap, 1u << 30));
  auto r = Inflate();
  // Inflate returns on a full buffer, a clean end or an error, so a count below the requested size
  // means one of the last two.
  size_t got = static_cast<size_t>(reinterpret_cast<char*>(zs_.next_out) - buf);
  if (!r) {
    if (got == 0) return std::unexpected(r.error());
    // Hand out what came before the damage first, so a reader that tracks
    // positions sees exactly where the stream broke.
    pending_ = r.error();
  }
  return got;
}

core::Result<void> GzipReader::Inflate() {
  while (zs_.avail_out > 0) {
    if (zs_.avail_in == 0) {
      if (eof_) return core::Fail("unexpected EOF");
      auto n = Fill();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return core::Fail("unexpected EOF");
    }
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another member may follow: read it as part of the same stream.
      if (zs_.avail_in == 0 && !eof_) {
        // The member may end exactly where the buffered input ends, and only a refill shows
        // whether another follows. An empty refill leaves avail_in at 0 and ends the stream
        // cleanly.
        auto n = Fill();
        if (!n) return std::unexpected(n.error());
      }
      if (zs_.avail_in == 0) {
        done_ = true;
        break;
      }
      if (zs_.next_in[0] != 0x1f) {
        // Trailing bytes that are not a member: gzip tools call that garbage.
        return core::Fail("gzip: invalid header");
      }
      // The reset leaves next_in and avail_in as they are, so the next member is parsed from the
      // current position.
      inflateReset(&zs_);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      std::string msg = zs_.msg ? zs_.msg : "invalid data";
      if (msg == "incorrect data check" || msg == "incorrect length check")
        return core::Fail("gzip: invalid checksum");
      if (msg == "incorrect header check" || msg == "unknown compression method")
        return core::Fail("gzip: invalid header");
      return core::Failf("gzip: corrupt data: {}", msg);
    }
    if (rc == Z_MEM_ERROR) return core::Fail("gzip: out of memory");
    if (rc == Z_BUF_ERROR) continue;  // needs more input
    if (rc != Z_OK) return core::Failf("gzip: inflate error {}", rc);
  }
  return {};
}

}  // namespace backup::archive
