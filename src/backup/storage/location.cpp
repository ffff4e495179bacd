/*
 * Splits what the operator typed into a place and a file name, then opens the matching storage.
 * Parsing is purely textual and does not look at the disk, so an existing directory given without
 * a trailing slash is read as a file name.
 */
#include "backup/storage/location.h"

#include "backup/storage/local/local_storage.h"
#include "backup/storage/s3/s3_storage.h"
#include "console/log.h"
#include "objstore/aws_settings.h"
#include "objstore/s3_url.h"

namespace backup::storage {

core::Result<Location> ParseLocation(std::string_view text) {
  Location loc;
  if (objstore::IsS3Url(text)) {
    auto url = objstore::ParseS3Url(text);
    if (!url) return std::unexpected(url.error());
    loc.kind = Location::Kind::kS3;
    loc.bucket = url->bucket;
    size_t slash = url->key.rfind('/');
    loc.prefix = slash == std::string::npos ? "" : url->key.substr(0, slash + 1);
    loc.name = slash == std::string::npos ? url->key : url->key.substr(slash + 1);
    return loc;
  }
  if (text.empty()) {
    loc.dir = kDefaultBackupDir;
    return loc;
  }
  std::string path(text);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    loc.name = path;
  } else {
    // A slash at 0 is the root itself: cutting it off would leave an empty dir, which means the
    // working directory.
    loc.dir = slash == 0 ? "/" : path.substr(0, slash);
    loc.name = path.substr(slash + 1);
  }
  // These name directories, so for /srv/.. the whole text becomes dir.
  if (loc.name == "." || loc.name == "..") {
    loc.dir = path;
    loc.name.clear();
  }
  return loc;
}

core::Result<std::unique_ptr<Storage>> OpenStorage(const Location& where) {
  if (!where.IsS3()) return std::make_unique<LocalStorage>(where.dir);
  auto settings = objstore::LoadAwsSettings();
  if (!settings) return core::Wrapf(settings.error(), "object store settings: {}");
  for (const auto& w : settings->warnings) console::Warnf("{}", w);
  // Shared because writers and readers hold the client too and may outlive the storage.
  auto client = std::make_shared<objstore::S3Client>(std::move(*settings));
  return std::make_unique<S3Storage>(std::move(client), where.bucket, where.prefix);
}

}  // namespace backup::storage
