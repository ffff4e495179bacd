#include "objstore/s3_url.h"

#include "core/text.h"

namespace objstore {
namespace {

constexpr std::string_view kScheme = "s3://";

bool Alnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

core::Result<void> CheckKey(std::string_view key) {
  if (key.size() > 1024)
    return core::Failf("the object key is {} bytes long; the limit is 1024", key.size());
  // Read as unsigned char, since bytes of 0x80 and above, as in UTF-8 text, could be negative as
  // plain char and pass for control characters.
  for (unsigned char ch : key)
    if (ch < 0x20 || ch == 0x7f) return core::Fail("the object key holds a control character");
  // Gateways and proxies fold "." and ".." segments, so the object written
  // would not be the one named; an empty segment is almost always a typo.
  for (const std::string& seg : core::SplitKeep(key, '/')) {
    if (seg == "." || seg == "..") return core::Failf("the object key has a \"{}\" segment", seg);
    if (seg.empty())
      return core::Fail("the object key has an empty segment (\"//\" or a leading \"/\")");
  }
  return {};
}

}  // namespace

bool IsS3Url(std::string_view text) {
  return text.starts_with(kScheme);
}

core::Result<void> CheckBucketName(std::string_view b) {
  if (b.empty()) return core::Fail("the bucket name is empty");
  if (b.size() < 3 || b.size() > 63)
    return core::Failf("the bucket name \"{}\" must be 3 to 63 characters long", b);
  for (char ch : b)
    if (!Alnum(ch) && ch != '.' && ch != '-' && ch != '_')
      return core::Failf("the bucket name \"{}\" may hold only letters, digits, '.', '-' and '_'",
                         b);
  if (!Alnum(b.front()) || !Alnum(b.back()))
    return core::Failf("the bucket name \"{}\" must begin and end with a letter or a digit", b);
  if (b.find("..") != std::string_view::npos)
    return core::Failf("the bucket name \"{}\" has two dots in a row", b);
  return {};
}

core::Result<S3Url> ParseS3Url(std::string_view text) {
  if (!IsS3Url(text)) return core::Fail("an object store address starts with s3://");
  std::string_view rest = text.substr(kScheme.size());
  // Comes before the checks that quote the address or bucket, so their messages cannot carry a
  // control character to a log or terminal.
  for (unsigned char ch : rest)
    if (ch < 0x20 || ch == 0x7f) return core::Fail("the s3:// address holds a control character");
  auto slash = rest.find('/');
  S3Url url;
  url.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) url.key = std::string(rest.substr(slash + 1));
  if (auto ok = CheckBucketName(url.bucket); !ok) return core::Wrapf(ok.error(), "{}: {}", text);
  std::string_view key = url.key;
  // A trailing slash marks a prefix, and CheckKey would see an empty last segment after it. "a/b/"
  // is checked as "a/b", while "a//" still leaves "a/" and fails.
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  if (!key.empty())
    if (auto ok = CheckKey(key); !ok) return core::Wrapf(ok.error(), "{}: {}", text);
  if (url.key == "/") return core::Failf("{}: the object key has an empty segment", text);
  return url;
}

}  // namespace objstore
