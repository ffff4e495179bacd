// AWS Signature Version 4 for S3: canonical request, string to sign and the
// Authorization header, over the caller's headers and payload hash.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace objstore {

// libcrypto is loaded on first use; this says whether it can be.
core::Result<void> CheckSigningLibrary();

using Params = std::vector<std::pair<std::string, std::string>>;

std::string Sha256Hex(std::string_view data);
// What a store names an object stored by one PUT (its ETag, unquoted).
std::string Md5Hex(std::string_view data);
// RFC 3986: everything but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); '/'
// kept as it is when keep_slash (an object key in the path).
std::string UriEncode(std::string_view text, bool keep_slash);
// Keys and values encoded, sorted by key then value, "k=v" joined by '&';
// a key without a value is "k=".
std::string CanonicalQuery(const Params& query);

struct SignRequest {
  std::string method;
  std::string path;  // already encoded, starting with '/'
  Params query;      // not encoded
  Params headers;    // every header to sign, "host" and "x-amz-date" included
  std::string payload_hash;
  std::string amz_date;  // YYYYMMDDTHHMMSSZ
  std::string region;
};

std::string CanonicalRequest(const SignRequest& r);
std::string StringToSign(const SignRequest& r);
std::string Signature(const SignRequest& r, std::string_view secret_key);
std::string AuthorizationHeader(const SignRequest& r, std::string_view access_key,
                                std::string_view secret_key);

}  // namespace objstore
