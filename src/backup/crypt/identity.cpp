#include "backup/crypt/identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "backup/crypt/age_stream.h"
#include "console/log.h"
#include "core/text.h"

namespace backup::crypt {
namespace {

// Enough of the start to tell an encrypted file or SSH key from a key list.
constexpr size_t kHeadBytes = 256;

// An SSH private key that age can only use after asking for its passphrase:
// OpenSSH's own format names its cipher right after the magic ("none" when
// open; the Base64 below is the magic and that "none"), the older PEM format
// says ENCRYPTED in its headers.
bool LockedSshKey(std::string_view head) {
  constexpr std::string_view kOpenSsh = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kOpenSshNoCipher = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU";
  if (core::StartsWith(head, kOpenSsh)) {
    std::string_view body = core::Trim(head.substr(kOpenSsh.size()));
    // Too short to tell: age says what is wrong with it.
    return body.size() >= kOpenSshNoCipher.size() && !core::StartsWith(body, kOpenSshNoCipher);
  }
  return core::StartsWith(head, "-----BEGIN ") && core::Contains(head, "Proc-Type: 4,ENCRYPTED");
}

core::Result<std::string> Head(int fd, const std::string& path) {
  std::array<char, kHeadBytes> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Failf("identity file {}: {}", path, std::strerror(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  std::string head(buf.data(), got);
  ::explicit_bzero(buf.data(), buf.size());
  return head;
}

}  // namespace

core::Result<void> CheckIdentityFile(const std::string& path) {
  if (path.empty()) return core::Fail("no identity file given");
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    return core::Failf("identity file {}: {}{}", path, std::strerror(e),
                       e == ENOENT ? " (give the file that holds the archive's secret key)" : "");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return core::Failf("identity file {}: {}", path, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Failf("identity file {}: not a regular file", path);
  }
  auto head = Head(fd, path);
  ::close(fd);
  if (!head) return std::unexpected(head.error());
  bool age_locked = LooksAgeEncrypted(*head);
  bool ssh_locked = !age_locked && LockedSshKey(*head);
  ::explicit_bzero(head->data(), head->size());
  if (age_locked || ssh_locked)
    return core::Failf(
        "identity file {} is protected by a passphrase: age would ask for it, which stops an "
        "unattended run; {} and give that file",
        path,
        ssh_locked ? fmt::format("remove the passphrase from a copy only root can read "
                                 "(cp {} COPY; ssh-keygen -p -N '' -f COPY)",
                                 core::ShellQuote(path))
                   : fmt::format("decrypt it into a file only root can read (age -d -o FILE {})",
                                 core::ShellQuote(path)));
  if (st.st_size == 0) return core::Failf("identity file {} is empty", path);
  if (st.st_mode & (S_IRGRP | S_IROTH))
    console::Warnf(
        "identity file {} can be read by group or others (mode {:04o}): it is the secret key that "
        "opens the archives; chmod 600 {}",
        path, st.st_mode & 07777, core::ShellQuote(path));
  return {};
}

}  // namespace backup::crypt
