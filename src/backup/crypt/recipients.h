// Who can open an encrypted archive: age X25519 public keys given on the
// command line or listed in files, checked before anything is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace backup::crypt {

// Each --encrypt-to value and each line of each --encrypt-to-file (blank
// lines and '#' comments skipped, surrounding spaces trimmed) as a checked
// age public key, lower case, in first-seen order without duplicates. An
// error names the value, or the file and its line. Empty when neither list
// names anything.
core::Result<std::vector<std::string>> CollectRecipients(
    const std::vector<std::string>& encrypt_to, const std::vector<std::string>& encrypt_to_files);

// The key in lower case when `text` is an age X25519 public key ("age1" and
// Bech32 data of 32 bytes with a valid checksum); else why not.
core::Result<std::string> ParseRecipient(std::string_view text);

}  // namespace backup::crypt
