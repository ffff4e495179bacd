// Object addresses as operators write them: s3://BUCKET/KEY.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace objstore {

bool IsS3Url(std::string_view text);

struct S3Url {
  std::string bucket;
  std::string key;  // empty, or ending in '/', for a prefix
  // "s3://BUCKET" and "s3://BUCKET/PREFIX/" name a prefix, "s3://BUCKET/KEY" an object.
  bool IsPrefix() const { return key.empty() || key.back() == '/'; }
  std::string ToString() const { return "s3://" + bucket + "/" + key; }
};

// Errors say what is wrong with the text: an empty or invalid bucket name, a
// key with control characters, "." or ".." segments, or over 1024 bytes.
core::Result<S3Url> ParseS3Url(std::string_view text);
// The checks of ParseS3Url on a bucket name alone.
core::Result<void> CheckBucketName(std::string_view bucket);

}  // namespace objstore
