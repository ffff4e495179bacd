// A client of the S3 API for one endpoint and one set of credentials:
// requests signed with Signature Version 4, answers read as S3 XML.
//
// Every error names the endpoint (host:port), the bucket and the key, and
// what the store answered (HTTP status, the XML Code and Message as sent);
// never the secret, the session token or a signature.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "objstore/aws_settings.h"

namespace objstore {

struct ObjectInfo {
  std::string key;
  uint64_t size = 0;
  std::string etag;           // as the store sends it, quotes included
  std::string last_modified;  // as the store sends it
};

struct MultipartUpload {
  std::string key;
  std::string upload_id;
  std::string initiated;
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

// Retry policy for one request: network errors, 5xx and 429 are retried.
struct RetryPolicy {
  int attempts = 5;
  int first_delay_ms = 250;  // doubles each time
  int max_delay_ms = 4000;
  // One attempt of a request with a small answer (HEAD, a list page, a
  // delete): a store that trickles it out slower than this has failed.
  std::chrono::milliseconds small_answer_limit{120000};
};
bool IsRetryable(long http_status, bool transport_error);
int RetryDelayMs(const RetryPolicy& p, int attempt);  // attempt 1 is the first retry

class S3Client {
 public:
  explicit S3Client(AwsSettings settings);

  core::Result<void> PutObject(const std::string& bucket, const std::string& key,
                               std::string_view body, const std::atomic<bool>* cancel = nullptr);
  // `retry`: instead of the client's policy (the way out after an interrupt).
  core::Result<ObjectInfo> HeadObject(const std::string& bucket, const std::string& key,
                                      const RetryPolicy* retry = nullptr);
  // The objects directly under `prefix` (delimiter "/"), every page.
  core::Result<std::vector<ObjectInfo>> ListObjects(const std::string& bucket,
                                                    const std::string& prefix);
  core::Result<void> DeleteObject(const std::string& bucket, const std::string& key,
                                  const RetryPolicy* retry = nullptr);
  core::Result<std::vector<MultipartUpload>> ListMultipartUploads(const std::string& bucket,
                                                                  const std::string& prefix);
  core::Result<void> AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                          const std::string& upload_id,
                                          const RetryPolicy& retry = {});

  // `cancel` stops it between attempts only: an attempt under way (at most
  // 15 s) is let finish, so the upload it made can be aborted.
  core::Result<std::string> CreateMultipartUpload(const std::string& bucket, const std::string& key,
                                                  const std::atomic<bool>* cancel = nullptr);
  // The part's ETag.
  core::Result<std::string> UploadPart(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int number,
                                       std::string_view body,
                                       const std::atomic<bool>* cancel = nullptr);
  core::Result<void> CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id,
                                             const std::vector<CompletedPart>& parts,
                                             const std::atomic<bool>* cancel = nullptr);
  // Bytes [offset, offset+length) of the object, only while its ETag is
  // `if_match` (412 otherwise), appended to `out`. A body shorter than
  // asked for is an error.
  core::Result<void> GetRange(const std::string& bucket, const std::string& key,
                              const std::string& if_match, uint64_t offset, uint64_t length,
                              std::string& out, const std::atomic<bool>* cancel = nullptr);

  std::string Endpoint() const;  // "host:port", for messages
  const AwsSettings& Settings() const { return settings_; }
  // For every request but the abort, which takes its own.
  void SetRetryPolicy(const RetryPolicy& p) { retry_ = p; }
  const RetryPolicy& Retry() const { return retry_; }

 private:
  AwsSettings settings_;
  RetryPolicy retry_;
};

}  // namespace objstore
