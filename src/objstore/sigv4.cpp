/*
 * Computes the signature and Authorization header of an S3 request, with the hashes taken from
 * libcrypto at run time. The work is nested: AuthorizationHeader calls Signature, which signs
 * StringToSign, which hashes CanonicalRequest. SortedHeaders and Scope feed both the header and
 * the signed text, which keeps the two in agreement. CheckSigningLibrary has to succeed before
 * anything here hashes, since Api aborts the process without the library.
 */
#include "objstore/sigv4.h"

#include <algorithm>
#include <cstdlib>

#include "console/log.h"
#include "core/text.h"
#include "objstore/runtime_libs.h"

namespace objstore {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x4f becomes "4f".
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// The client checks that libcrypto loads before it signs anything
// (CheckSigningLibrary); reaching here without it is a bug.
const CryptoApi& Api() {
  auto api = Crypto();
  if (!api) {
    console::Errorf("{}", api.error().text());
    std::abort();
  }
  return **api;
}

std::string Hmac(std::string_view key, std::string_view data) {
  const CryptoApi& c = Api();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  c.hmac(c.sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // These are raw bytes, not hex, and may include zeros, hence the explicit length. Signature
  // passes them on as the next key.
  return std::string(reinterpret_cast<char*>(out), len);
}

// Header values with their surrounding blanks trimmed and inner runs of
// blanks folded to one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char ch : core::Trim(v)) {
    if (ch == ' ' || ch == '\t') {
      blank = true;
      continue;
    }
    // A run of blanks is written only once another character follows it, as a single space: "a",
    // two spaces, a tab and "b" give "a b".
    if (blank) out += ' ';
    blank = false;
    out += ch;
  }
  return out;
}

Params SortedHeaders(const Params& headers) {
  Params out;
  // Names are lowered before sorting because upper-case letters sort first: "X-Amz-Date" would
  // come ahead of "host", and the store would compute a different signature.
  for (const auto& [k, v] : headers) out.emplace_back(core::ToLower(k), CanonicalValue(v));
  std::sort(out.begin(), out.end());
  return out;
}

std::string SignedHeaders(const Params& sorted) {
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string Scope(const SignRequest& r) {
  // The first eight characters of amz_date are its YYYYMMDD part. Date, region, "s3" and
  // "aws4_request" must be the same values, in the same order, as in the key chain of Signature.
  return r.amz_date.substr(0, 8) + "/" + r.region + "/s3/aws4_request";
}

}  // namespace

core::Result<void> CheckSigningLibrary() {
  auto api = Crypto();
  if (!api) return std::unexpected(api.error());
  return {};
}

std::string Sha256Hex(std::string_view data) {
  const CryptoApi& c = Api();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  c.digest(data.data(), data.size(), out, &len, c.sha256(), nullptr);
  return Hex(out, len);
}

std::string Md5Hex(std::string_view data) {
  const CryptoApi& c = Api();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  c.digest(data.data(), data.size(), out, &len, c.md5(), nullptr);
  return Hex(out, len);
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a character of several bytes gets one escape for each: "é" in UTF-8 becomes
  // "%C3%A9", and a space "%20". Unsigned char keeps the shifted index within 0 to 15.
  for (unsigned char ch : text) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                 ch == '-' || ch == '.' || ch == '_' || ch == '~' || (keep_slash && ch == '/');
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[ch >> 4];
      out += "0123456789ABCDEF"[ch & 15];
    }
  }
  return out;
}

std::string CanonicalQuery(const Params& query) {
  Params enc;
  // Encoding comes before sorting because the order is that of the encoded text: "é" turns into
  // "%C3%A9" and sorts ahead of "a", though its raw bytes sort after it. A slash is encoded here,
  // unlike in a path.
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string CanonicalRequest(const SignRequest& r) {
  Params sorted = SortedHeaders(r.headers);
  // The path goes in as given. It must match the one sent byte for byte, or the store's own
  // calculation gives another signature.
  std::string out = r.method + "\n" + r.path + "\n" + CanonicalQuery(r.query) + "\n";
  for (const auto& [k, v] : sorted) out += k + ":" + v + "\n";
  // The header lines already end in a newline, so this one makes the empty line that the format
  // requires after them.
  out += "\n" + SignedHeaders(sorted) + "\n" + r.payload_hash;
  return out;
}

std::string StringToSign(const SignRequest& r) {
  return "AWS4-HMAC-SHA256\n" + r.amz_date + "\n" + Scope(r) + "\n" +
         Sha256Hex(CanonicalRequest(r));
}

std::string Signature(const SignRequest& r, std::string_view secret_key) {
  // Derives the signing key step by step, each raw result being the key of the next HMAC. The
  // secret key itself enters just this first step, behind the "AWS4" prefix.
  std::string key = Hmac("AWS4" + std::string(secret_key), r.amz_date.substr(0, 8));
  key = Hmac(key, r.region);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, StringToSign(r));
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string AuthorizationHeader(const SignRequest& r, std::string_view access_key,
                                std::string_view secret_key) {
  return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + Scope(r) +
         ", SignedHeaders=" + SignedHeaders(SortedHeaders(r.headers)) +
         ", Signature=" + Signature(r, secret_key);
}

}  // namespace objstore
