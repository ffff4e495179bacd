#include "backup/crypt/recipients.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "console/log.h"
#include "core/text.h"

namespace backup::crypt {
namespace {

constexpr std::string_view kHrp = "age";
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kChecksumChars = 6;
// 32 key bytes in 5-bit groups: 52 characters, the last 4 bits zero.
constexpr size_t kKeyChars = 52;
// A recipients file is a short list; anything far bigger is the wrong file.
constexpr size_t kMaxRecipientsFile = 1u << 20;
// A pipe's writer gets this long between pieces (a program that decrypts the list, say).
constexpr std::chrono::seconds kSilenceLimit{30};

uint32_t Polymod(const std::vector<uint8_t>& values) {
  constexpr std::array<uint32_t, 5> kGen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (size_t i = 0; i < kGen.size(); ++i)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

bool ChecksumValid(std::string_view hrp, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> values;
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) & 31);
  values.insert(values.end(), data.begin(), data.end());
  return Polymod(values) == 1;  // Bech32, not Bech32m
}

// A secret key given where a public key belongs is never echoed back, also
// when something was pasted with it (an assignment, quotes).
bool LooksSecret(std::string_view text) {
  return core::Contains(core::ToUpper(text), "AGE-SECRET-KEY-");
}

constexpr std::string_view kSecretGiven =
    "this is a secret key (an identity), not a public key: give its public key instead "
    "(age-keygen -y IDENTITY_FILE prints it), and keep the secret key off this host";

std::string Shown(std::string_view text) {
  return LooksSecret(text) ? std::string("(a secret key, not shown)") : core::Quote(text);
}

core::Result<std::string> ParseLine(std::string_view line, const std::string& file, size_t n) {
  auto key = ParseRecipient(line);
  if (!key) return core::Failf("{} line {}: {}: {}", file, n, Shown(line), key.error().text());
  return key;
}

// Whoever can change the list can add a key of their own and open every
// archive made from then on: say so when that is not only us.
void WarnIfOthersCanChange(int fd, const std::string& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    console::Warnf(
        "recipients file {} can be changed by group or others (mode {:04o}): whoever changes it "
        "can add a key that opens the archives; chmod go-w {}",
        file, st.st_mode & 07777, core::ShellQuote(file));
  else if (st.st_uid != 0 && st.st_uid != ::geteuid())
    console::Warnf(
        "recipients file {} belongs to another account (uid {}), which can add a key that opens "
        "the archives; keep the list in a file of your own",
        file, st.st_uid);
}

// Read with a bound: the file may be a pipe (<(…)) or the wrong, huge file.
// Non-blocking, so a named pipe without a writer reads as empty instead of
// waiting for one, and a writer (or a terminal) that says nothing times out.
core::Result<std::string> ReadBounded(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return core::Failf("recipients file {}: {}", file, std::strerror(errno));
  WarnIfOthersCanChange(fd, file);
  auto fail = [&](std::string why) -> core::Result<std::string> {
    ::close(fd);
    return core::Failf("recipients file {}: {}", file, why);
  };
  auto give_up = std::chrono::steady_clock::now() + kSilenceLimit;
  std::string text;
  char buf[65536];
  while (text.size() <= kMaxRecipientsFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) == 0)
        return fail(fmt::format("nothing came in {} s: give a file of age public keys",
                                kSilenceLimit.count()));
      continue;
    }
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    give_up = std::chrono::steady_clock::now() + kSilenceLimit;
  }
  ::close(fd);
  if (text.size() > kMaxRecipientsFile)
    return core::Failf("recipients file {}: larger than {}: not a list of age public keys", file,
                       core::SizeText(kMaxRecipientsFile));
  return text;
}

core::Result<std::vector<std::string>> ReadRecipientsFile(const std::string& file) {
  auto text = ReadBounded(file);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> keys;
  std::string_view bom;
  auto lines = core::Lines(core::SplitBom(*text, &bom));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = core::Trim(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    auto key = ParseLine(line, file, i + 1);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  if (keys.empty())
    return core::Failf("recipients file {} lists no age public key (one \"age1…\" a line)", file);
  return keys;
}

}  // namespace

core::Result<std::string> ParseRecipient(std::string_view text) {
  if (LooksSecret(text)) return core::Fail(std::string(kSecretGiven));
  std::string lower = core::ToLower(text);
  size_t sep = lower.rfind('1');
  if (sep == std::string::npos || std::string_view(lower).substr(0, sep) != kHrp)
    return core::Fail("not an age public key (they start with \"age1\")");
  if (lower != text && core::ToUpper(text) != text)
    return core::Fail("not an age public key: it mixes upper and lower case");
  std::string_view data_part = std::string_view(lower).substr(sep + 1);
  if (data_part.size() != kKeyChars + kChecksumChars)
    return core::Failf("not an age public key: {} characters where one has {}", lower.size(),
                       kHrp.size() + 1 + kKeyChars + kChecksumChars);
  std::vector<uint8_t> data;
  for (char c : data_part) {
    size_t v = kCharset.find(c);
    if (v == std::string_view::npos)
      return core::Failf("not an age public key: {} is not a Bech32 character",
                         core::Quote(std::string_view(&c, 1)));
    data.push_back(static_cast<uint8_t>(v));
  }
  if (!ChecksumValid(kHrp, data))
    return core::Fail("not an age public key: its checksum does not match (a typo?)");
  if ((data[kKeyChars - 1] & 0x0f) != 0)
    return core::Fail("not an age public key: its last key character is not a valid ending");
  return lower;
}

core::Result<std::vector<std::string>> CollectRecipients(
    const std::vector<std::string>& encrypt_to, const std::vector<std::string>& encrypt_to_files) {
  std::vector<std::string> all;
  for (const auto& value : encrypt_to) {
    auto key = ParseRecipient(core::Trim(value));
    if (!key) return core::Wrapf(key.error(), "--encrypt-to {}: {}", Shown(core::Trim(value)));
    all.push_back(std::move(*key));
  }
  for (const auto& file : encrypt_to_files) {
    auto keys = ReadRecipientsFile(file);
    if (!keys) return core::Wrapf(keys.error(), "--encrypt-to-file: {}");
    all.insert(all.end(), keys->begin(), keys->end());
  }
  std::vector<std::string> unique;
  for (auto& key : all)
    if (std::find(unique.begin(), unique.end(), key) == unique.end()) unique.push_back(key);
  return unique;
}

}  // namespace backup::crypt
