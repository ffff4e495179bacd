/*
 * Turns a location and an optional identity file into a reader of plain archive bytes. The name,
 * the file, the storage and the first bytes are tried in turn; only encrypted content goes on to
 * the age program, the identity and a trial read. Each failure carries its stage, from which
 * OpenFailureError picks the leading words of the message.
 */
#include "backup/restore/open_archive.h"

#include "backup/archive/file_reader.h"
#include "backup/crypt/age_program.h"
#include "backup/crypt/identity.h"
#include "backup/storage/encrypted.h"
#include "backup/storage/location.h"
#include "console/log.h"
#include "core/text.h"

namespace backup {
namespace {

std::unexpected<OpenFailure> Failed(OpenStage stage, core::Error e) {
  return std::unexpected(OpenFailure{stage, std::move(e)});
}

// A wrong identity fails at once, at age's header: better here, with what to
// do, than later as a damaged archive.
core::Result<void> ProbeDecryption(archive::ByteReader& reader) {
  // One small read is enough to make decryption start. The Rewind puts the reader back at the
  // start; without it the caller would miss the bytes read here.
  char buf[512];
  auto n = reader.Read(buf, sizeof buf);
  if (!n) return std::unexpected(n.error());
  return reader.Rewind();
}

}  // namespace

std::expected<OpenedArchive, OpenFailure> OpenArchive(const std::string& location,
                                                      const std::string& identity_file) {
  auto where = storage::ParseLocation(location);
  if (!where) return Failed(OpenStage::kAccess, where.error());
  if (where->name.empty())
    return Failed(OpenStage::kAccess,
                  core::Error(fmt::format("{} names a directory or prefix, not an archive",
                                          core::Quote(location))));
  if (!where->IsS3())
    if (auto r = archive::CheckRegularFile(location); !r)
      return Failed(OpenStage::kAccess, r.error());
  OpenedArchive opened;
  auto place = storage::OpenStorage(*where);
  if (!place) return Failed(OpenStage::kAccess, place.error());
  // The storage is in the result before a reader is made from it: members are destroyed in reverse
  // order, so the reader goes first.
  opened.place = std::move(*place);
  opened.where = opened.place->Where(where->name);
  auto reader = opened.place->Open(where->name);
  // A local file that passed the check above and still fails to open is
  // reported as unreadable, as it always was.
  if (!reader) return Failed(where->IsS3() ? OpenStage::kAccess : OpenStage::kRead, reader.error());
  opened.reader = std::move(*reader);

  auto encrypted = storage::IsEncrypted(*opened.reader);
  if (!encrypted)
    return Failed(where->IsS3() ? OpenStage::kAccess : OpenStage::kRead, encrypted.error());
  if (!*encrypted) {
    if (!identity_file.empty())
      console::Warnf("{} is not encrypted: --identity {} is not needed and not used", opened.where,
                     identity_file);
    return opened;
  }
  if (identity_file.empty())
    return Failed(OpenStage::kRead,
                  core::Error(fmt::format("{} is encrypted (age): give the identity file that "
                                          "holds its secret key with --identity FILE",
                                          opened.where)));
  if (auto r = crypt::CheckAgeAvailable(); !r) return Failed(OpenStage::kRead, r.error());
  if (auto r = crypt::CheckIdentityFile(identity_file); !r)
    return Failed(OpenStage::kRead, r.error());
  // The raw reader is handed over here, and opened.reader is set again only once the probe has
  // passed.
  auto plain = storage::DecryptingReader(identity_file, std::move(opened.reader));
  if (!plain) return Failed(OpenStage::kRead, plain.error());
  if (auto r = ProbeDecryption(**plain); !r)
    return Failed(OpenStage::kRead, r.error().wrap(fmt::format("cannot decrypt {}", opened.where)));
  opened.reader = std::move(*plain);
  return opened;
}

// The wording follows the stage alone: an encrypted archive given without an identity is kRead, so
// it says "failed to read manifest" although no manifest was reached.
core::Error OpenFailureError(const OpenFailure& f) {
  return f.error.wrap(f.stage == OpenStage::kAccess ? "archive not accessible"
                                                    : "failed to read manifest");
}

}  // namespace backup
