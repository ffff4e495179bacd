// A gzip writer that compresses on several threads and still writes one
// gzip member: the input is cut into blocks, each deflated on its own with the
// 32 KiB before it as dictionary and ended on a byte boundary (sync flush),
// and the blocks are written in order behind one header, followed by the
// combined CRC-32 and length. Memory is bounded by a few blocks per thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace backup::archive {

class ParallelGzipWriter {
 public:
  using Sink = std::function<core::Result<void>(std::string_view)>;
  static constexpr size_t kDefaultBlock = 128 * 1024;

  // threads 0: one per hardware thread, at most 8. block is at least 32 KiB.
  explicit ParallelGzipWriter(Sink sink, int level = 6, unsigned threads = 0,
                              size_t block = kDefaultBlock);
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  core::Result<void> Write(std::string_view data);
  // Compresses the rest, writes the trailer and stops the threads.
  core::Result<void> Finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace backup::archive
