// The store's XML answers, read with expat into plain values. Bodies are
// bounded by the caller; here the depth and the element count are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "objstore/s3_client.h"

namespace objstore {

struct S3ErrorBody {
  std::string code, message;
};

struct ListPage {
  std::vector<ObjectInfo> objects;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_token;
};

struct UploadsPage {
  std::vector<MultipartUpload> uploads;
  bool truncated = false;
  std::string next_key_marker, next_upload_id_marker;
};

// Empty code and message when the body is not an S3 error document.
S3ErrorBody ParseErrorBody(std::string_view xml);
core::Result<std::string> ParseUploadId(std::string_view xml);
core::Result<ListPage> ParseListBucket(std::string_view xml);
core::Result<UploadsPage> ParseListUploads(std::string_view xml);
// CompleteMultipartUpload may answer 200 with an Error document.
bool IsErrorDocument(std::string_view xml);
std::string CompleteMultipartBody(const std::vector<CompletedPart>& parts);

}  // namespace objstore
