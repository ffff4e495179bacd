// One object written as a stream: multipart upload with parts of one size,
// a bounded number in flight, and nothing visible in the store until
// Commit. A failure, Abort() or a destruction before Commit aborts the upload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "objstore/s3_client.h"

namespace objstore {

inline constexpr uint64_t kMinPartSize = 8ull << 20;
inline constexpr uint64_t kMaxParts = 10000;

// The smallest part size (a whole MiB, at least kMinPartSize) that keeps an
// upload of `estimated_total` bytes, with room for the estimate being short,
// under kMaxParts parts.
uint64_t ChoosePartSize(uint64_t estimated_total);

struct WriterOptions {
  uint64_t part_size = kMinPartSize;
  int parts_in_flight = 4;  // memory: this many parts plus the one filling
};

class ObjectWriter {
 public:
  static core::Result<std::unique_ptr<ObjectWriter>> Start(S3Client& client,
                                                           const std::string& bucket,
                                                           const std::string& key,
                                                           WriterOptions options = {});
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Blocks while the parts in flight are at their bound.
  core::Result<void> Write(std::string_view data);
  // Sends what is left and makes the object appear: one PUT for an object
  // under one part, else the last part and CompleteMultipartUpload.
  core::Result<void> Commit();
  // Safe from another thread while Write or Commit runs: stops the
  // transfers in flight (within about a second), then aborts the upload.
  // When the store cannot take the abort, prints how to abort it by hand.
  void Abort();

  uint64_t BytesWritten() const;

  class Impl;

 private:
  explicit ObjectWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace objstore
