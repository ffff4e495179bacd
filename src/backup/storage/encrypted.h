// Encryption on the way to a place and decryption on the way back, as
// decorators of the storage interface, so neither the packer nor the
// restore knows that an archive is encrypted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backup/archive/byte_reader.h"
#include "backup/storage/storage.h"

namespace backup::storage {

// Archive bytes in, age ciphertext for `recipients` out into `downstream`.
// Commit ends the encryption, then commits downstream; Abort stops both.
core::Result<std::unique_ptr<ArchiveWriter>> EncryptingWriter(
    const std::vector<std::string>& recipients, std::unique_ptr<ArchiveWriter> downstream);

// The plaintext of an age-encrypted `upstream`, decrypted with the identity
// file as it is read. Rewind and CloneReader start a new decryption over a
// rewound or cloned upstream.
core::Result<std::unique_ptr<archive::ByteReader>> DecryptingReader(
    const std::string& identity_file, std::unique_ptr<archive::ByteReader> upstream);

// Whether the reader's first bytes are those of an age file; the reader is
// rewound.
core::Result<bool> IsEncrypted(archive::ByteReader& reader);

}  // namespace backup::storage
