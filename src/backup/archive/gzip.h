// Streaming gzip (RFC 1952) over zlib: a writer that compresses into a sink,
// and a reader that decompresses from a pull source and checks the trailer
// (CRC-32 and length). Nothing is held beyond one buffer.
#pragma once

#include <zlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace backup::archive {

class GzipWriter {
 public:
  using Sink = std::function<core::Result<void>(std::string_view)>;
  explicit GzipWriter(Sink sink, int level = Z_DEFAULT_COMPRESSION);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  core::Result<void> Write(std::string_view data);
  // Flushes the rest and writes the trailer; the stream is one member.
  core::Result<void> Finish();

 private:
  core::Result<void> Deflate(int flush);
  Sink sink_;
  z_stream zs_{};
  bool ok_ = false;
  bool finished_ = false;
  std::unique_ptr<unsigned char[]> out_;
};

class GzipReader {
 public:
  // Fills up to `cap` bytes; returns how many, 0 at the end of the input.
  using Source = std::function<core::Result<size_t>(char* buf, size_t cap)>;
  explicit GzipReader(Source source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Checks the header only: "gzip: invalid header" when it is not gzip.
  core::Result<void> Open();
  // Decompressed bytes; 0 at the end of the stream (after the trailer was
  // checked). Bytes before a damaged or missing part are returned first; the
  // error comes with the next call, and every call after it. Errors: "gzip: invalid header", "gzip:
  // invalid checksum", "unexpected EOF", "gzip: corrupt data: ...". Concatenated members are read
  // as one stream.
  core::Result<size_t> Read(char* buf, size_t cap);

 private:
  core::Result<size_t> Fill();
  core::Result<void> Inflate();  // into next_out/avail_out; stops at an error
  Source source_;
  z_stream zs_{};
  bool init_ = false;
  bool opened_ = false;
  bool eof_ = false;   // source exhausted
  bool done_ = false;  // stream ended cleanly
  std::unique_ptr<char[]> in_;
  std::optional<core::Error> pending_;  // found after some bytes were returned
};

}  // namespace backup::archive
