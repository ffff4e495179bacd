/*
 * Connects libarchive's callbacks to sinks and sources that return Result values. When writing,
 * headers and data go into libarchive, which hands its output to OnWrite and so to the sink; when
 * reading, libarchive calls OnRead as it needs input. An error from a sink or source cannot pass
 * through libarchive whole, so it is kept in the State and returned in place of libarchive's
 * message. Each entry's header goes before its data, and Finish has to complete the archive,
 * because the destructor discards unfinished output.
 */
#include "backup/archive/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace backup::archive {
namespace {

std::string ArchiveMessage(struct archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return msg != nullptr && *msg != '\0' ? std::string(msg) : std::string(fallback);
}

// getpw*_r/getgr*_r want a caller buffer whose needed size is only a hint.
template <typename Rec, typename Fn>
std::string LookupName(Fn lookup, long size_hint) {
  // sysconf may return -1, hence the default of 1024. Growing fourfold from there, the eighth and
  // last try uses 16 MiB.
  size_t size = size_hint > 0 ? static_cast<size_t>(size_hint) : 1024;
  for (int tries = 0; tries < 8; ++tries, size *= 4) {
    std::vector<char> buf(size);
    Rec rec{};
    Rec* found = nullptr;
    int rc = lookup(&rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    // An unknown id or a failed lookup gives an empty name instead of an error, so the file can
    // still be recorded by its number.
    if (rc != 0 || found == nullptr) return "";
    // The name points into buf, so it has to be copied into the returned string before buf is
    // destroyed.
    if constexpr (std::is_same_v<Rec, struct passwd>)
      return found->pw_name != nullptr ? found->pw_name : "";
    else
      return found->gr_name != nullptr ? found->gr_name : "";
  }
  return "";
}

}  // namespace

// --- writer -------------------------------------------------------------

struct TarWriter::State {
  Sink sink;
  struct archive* a = nullptr;
  std::optional<core::Error> sink_error;
  uint64_t written = 0;              // bytes handed to the sink so far
  uint64_t next_header = 0;          // stream offset of the next entry's header
  std::deque<uint64_t> dir_headers;  // offsets of directory headers not yet written out
  bool abandoned = false;            // being freed after a failure: write nothing more
  bool finished = false;

  // The sink's own error takes precedence, because libarchive holds only a copy of its text.
  core::Error Failure(std::string_view what) const {
    if (sink_error) return *sink_error;
    return core::Error(std::string(what) + ": " + ArchiveMessage(a, "tar write failed"));
  }
};

namespace {

constexpr size_t kBlock = 512;

// libarchive's ustar writer always ends a directory's name with "/"; the
// archive format has directory names without it. Drops that slash from the
// name field and recomputes the header checksum.
void StripDirectorySlash(char* h) {
  // The name field is 100 bytes and has no NUL when full, hence strnlen. Byte 156 is the entry
  // type, where '5' means a directory. A name that is just "/" is left alone.
  size_t len = strnlen(h, 100);
  if (len < 2 || h[len - 1] != '/' || h[156] != '5') return;
  h[len - 1] = '\0';
  // The checksum is taken with its own eight bytes read as spaces. The largest possible sum, 512 *
  // 255 = 130560, fits in six octal digits; a sum of 5000 is stored as 011610.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);  // six digits, NUL, then the space kept from above
}

la_ssize_t OnWrite(struct archive* a, void* data, const void* buf, size_t len) {
  auto* s = static_cast<TarWriter::State*>(data);
  // Claims success without passing the bytes on, so libarchive can finish freeing the archive.
  if (s->abandoned) return static_cast<la_ssize_t>(len);
  if (s->sink_error) return -1;
  std::string_view out(static_cast<const char*>(buf), len);
  std::string patched;
  while (!s->dir_headers.empty() && s->dir_headers.front() < s->written + len) {
    uint64_t at = s->dir_headers.front() - s->written;
    s->dir_headers.pop_front();
    // Headers start on block boundaries and libarchive writes whole records,
    // so a header never spans two writes.
    if (at + kBlock > len) continue;
    if (patched.empty()) patched.assign(out);
    StripDirectorySlash(patched.data() + at);
    out = patched;
  }
  auto r = s->sink(out);
  if (!r) {
    // The error object is kept whole here, since libarchive can carry only a code and a text.
    s->sink_error = r.error();
    archive_set_error(a, EIO, "%s", r.error().text().c_str());
    return -1;
  }
  s->written += len;
  return static_cast<la_ssize_t>(len);
}

}  // namespace

TarWriter::TarWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}

TarWriter::~TarWriter() {
  if (s_ && s_->a != nullptr) {
    // Freeing an unfinished archive would write its end blocks into the
    // sink; after a failure nothing more may reach it.
    s_->abandoned = !s_->finished;
    archive_write_free(s_->a);
  }
}

core::Result<std::unique_ptr<TarWriter>> TarWriter::Open(Sink sink) {
  auto s = std::make_unique<State>();
  s->sink = std::move(sink);
  s->a = archive_write_new();
  if (s->a == nullptr) return core::Fail("tar writer: out of memory");
  // From here on the destructor frees the archive on an early return. The State keeps its heap
  // address when its unique_ptr moves, so the pointer given to libarchive below stays valid.
  std::unique_ptr<TarWriter> w(new TarWriter(std::move(s)));
  State& st = *w->s_;
  if (archive_write_set_format_ustar(st.a) != ARCHIVE_OK ||
      archive_write_open2(st.a, &st, nullptr, OnWrite, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(st.Failure("tar writer"));
  return w;
}

core::Result<void> TarWriter::WriteHeader(const TarHeader& h) {
  struct archive_entry* e = archive_entry_new();
  if (e == nullptr) return core::Fail("tar writer: out of memory");
  archive_entry_copy_pathname(e, h.name.c_str());
  archive_entry_set_filetype(e, h.type == TarHeader::Type::kDirectory ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e, h.perm & 07777);
  archive_entry_set_uid(e, h.uid);
  archive_entry_set_gid(e, h.gid);
  if (!h.uname.empty()) archive_entry_copy_uname(e, h.uname.c_str());
  if (!h.gname.empty()) archive_entry_copy_gname(e, h.gname.c_str());
  archive_entry_set_size(e, h.type == TarHeader::Type::kDirectory ? 0 : h.size);
  archive_entry_set_mtime(e, static_cast<time_t>(h.mtime), 0);
  int rc = archive_write_header(s_->a, e);
  // Freed before rc is examined, so the failure path does not leak it.
  archive_entry_free(e);
  if (h.type == TarHeader::Type::kDirectory) s_->dir_headers.push_back(s_->next_header);
  int64_t size = h.type == TarHeader::Type::kDirectory ? 0 : h.size;
  // One header block plus the content rounded up to whole blocks: 700 bytes take 512 + 1024 =
  // 1536.
  s_->next_header += kBlock + (static_cast<uint64_t>(size) + kBlock - 1) / kBlock * kBlock;
  // A warning means a field was stored lossily (a name that needed charset
  // conversion); the archive would not restore the same name.
  if (rc != ARCHIVE_OK) return std::unexpected(s_->Failure("write header for " + h.name));
  return {};
}

core::Result<void> TarWriter::WriteData(std::string_view data) {
  while (!data.empty()) {
    // libarchive takes no more than the size given in the header: with size 5 and 8 bytes of data,
    // the first call takes 5 and the next returns 0, which becomes the error below.
    la_ssize_t n = archive_write_data(s_->a, data.data(), data.size());
    if (n < 0) return std::unexpected(s_->Failure("write tar data"));
    if (n == 0) return core::Fail("write tar data: more data than the entry's size");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<void> TarWriter::Finish() {
  // Closing flushes what libarchive still buffers, so the sink can fail here too. finished is set
  // only on success; otherwise the destructor discards whatever freeing would still write.
  int rc = archive_write_close(s_->a);
  if (rc != ARCHIVE_OK) return std::unexpected(s_->Failure("finish tar stream"));
  s_->finished = true;
  return {};
}

// --- reader -------------------------------------------------------------

struct TarReader::State {
  Source source;
  struct archive* a = nullptr;
  std::optional<core::Error> source_error;
  // libarchive reads straight from this buffer, so its contents have to stay untouched until it
  // calls OnRead again.
  std::vector<char> buf = std::vector<char>(64 * 1024);

  core::Error Failure() const {
    if (source_error) return *source_error;
    return core::Error(ArchiveMessage(a, "damaged tar archive"));
  }
};

namespace {

la_ssize_t OnRead(struct archive* a, void* data, const void** out) {
  auto* s = static_cast<TarReader::State*>(data);
  if (s->source_error) return -1;
  auto r = s->source(s->buf.data(), s->buf.size());
  if (!r) {
    s->source_error = r.error();
    archive_set_error(a, EIO, "%s", r.error().text().c_str());
    return -1;
  }
  *out = s->buf.data();
  // A count of 0 tells libarchive that the input has ended.
  return static_cast<la_ssize_t>(*r);
}

}  // namespace

TarReader::TarReader(std::unique_ptr<State> s) : s_(std::move(s)) {}

TarReader::~TarReader() {
  if (s_ && s_->a != nullptr) archive_read_free(s_->a);
}

core::Result<std::unique_ptr<TarReader>> TarReader::Open(Source source) {
  auto s = std::make_unique<State>();
  // The source has to be in place before the archive is opened, as libarchive may call OnRead
  // while opening.
  s->source = std::move(source);
  s->a = archive_read_new();
  if (s->a == nullptr) return core::Fail("tar reader: out of memory");
  std::unique_ptr<TarReader> r(new TarReader(std::move(s)));
  State& st = *r->s_;
  if (archive_read_support_format_tar(st.a) != ARCHIVE_OK ||
      archive_read_open(st.a, &st, nullptr, OnRead, nullptr) != ARCHIVE_OK)
    return std::unexpected(st.Failure());
  return r;
}

core::Result<std::optional<TarHeader>> TarReader::Next() {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(s_->a, &e);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  // A warning (an unusual but readable header) still gives a usable entry.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(s_->Failure());
  // The entry belongs to libarchive and is reused by the next call, so its values are copied out.
  TarHeader h;
  const char* name = archive_entry_pathname(e);
  h.name = name != nullptr ? name : "";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      h.type = TarHeader::Type::kRegular;
      break;
    case AE_IFDIR:
      h.type = TarHeader::Type::kDirectory;
      break;
    default:
      // Entries such as symbolic links are still returned, and the caller decides what to do with
      // them.
      h.type = TarHeader::Type::kOther;
  }
  h.perm = archive_entry_perm(e);
  h.uid = static_cast<uid_t>(archive_entry_uid(e));
  h.gid = static_cast<gid_t>(archive_entry_gid(e));
  if (const char* u = archive_entry_uname(e)) h.uname = u;
  if (const char* g = archive_entry_gname(e)) h.gname = g;
  h.size = archive_entry_size(e);
  h.mtime = archive_entry_mtime(e);
  return h;
}

core::Result<size_t> TarReader::Read(char* buf, size_t cap) {
  la_ssize_t n = archive_read_data(s_->a, buf, cap);
  // Every negative code counts as a failure, including ARCHIVE_WARN, which Next accepts.
  if (n < 0) return std::unexpected(s_->Failure());
  return static_cast<size_t>(n);
}

// --- headers from disk --------------------------------------------------

core::Result<TarHeader> TarHeaderFromFile(const std::string& path, std::string name) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target, so a link becomes kOther with size 0.
  if (::lstat(path.c_str(), &st) != 0)
    return core::Failf("lstat {}: {}", path, std::strerror(errno));
  TarHeader h;
  h.name = std::move(name);
  if (S_ISREG(st.st_mode))
    h.type = TarHeader::Type::kRegular;
  else if (S_ISDIR(st.st_mode))
    h.type = TarHeader::Type::kDirectory;
  else
    h.type = TarHeader::Type::kOther;
  // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine rwx bits, and
  // drops the file type.
  h.perm = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.uname = LookupName<struct passwd>(
      [&](struct passwd* rec, char* buf, size_t len, struct passwd** out) {
        return ::getpwuid_r(st.st_uid, rec, buf, len, out);
      },
      ::sysconf(_SC_GETPW_R_SIZE_MAX));
  h.gname = LookupName<struct group>(
      [&](struct group* rec, char* buf, size_t len, struct group** out) {
        return ::getgrgid_r(st.st_gid, rec, buf, len, out);
      },
      ::sysconf(_SC_GETGR_R_SIZE_MAX));
  // A directory also reports a size on disk, but it has no content to store, so 0 is recorded.
  h.size = h.type == TarHeader::Type::kRegular ? static_cast<int64_t>(st.st_size) : 0;
  // Nearest second, half rounding up.
  h.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) + (st.st_mtim.tv_nsec >= 500000000L ? 1 : 0);
  return h;
}

}  // namespace backup::archive
