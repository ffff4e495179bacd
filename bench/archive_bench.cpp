// The archive layer on its own, for timing against the system tools:
//   archive_bench gzip INPUT OUTPUT (parallel [THREADS] | zlib)
//       the outer gzip: the parallel writer against one zlib stream at the
//       same level, 10 KiB writes as the tar writer makes them
//   archive_bench pack STAGING ARCHIVE
//   archive_bench verify ARCHIVE      (manifest read, then the full check)
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup/format/archive.h"
#include "backup/archive/parallel_gzip.h"

namespace {

// A write may accept fewer bytes than asked, so the loop moves the pointer on and sends the
// remainder; an empty chunk succeeds without a call.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int Fail(const core::Error& e) {
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 1;
}

// main passes argv shifted by one, so argv[1] is INPUT, argv[2] OUTPUT and argv[3] the mode. Any
// mode other than "parallel" takes the zlib branch.
int Gzip(int argc, char** argv) {
  int in = ::open(argv[1], O_RDONLY);
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) {
    std::perror("open");
    return 1;
  }
  std::string mode = argv[3];
  std::vector<char> buf(10240);  // the tar writer's record size
  auto t0 = std::chrono::steady_clock::now();
  size_t total_in = 0;
  if (mode == "parallel") {
    // 0 leaves the thread count to the writer; atoi also gives 0 for text that does not start with
    // a number.
    unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 0;
    backup::archive::ParallelGzipWriter w(
        [&](std::string_view d) -> core::Result<void> {
          if (!WriteAll(out, d.data(), d.size())) return core::Fail("write failed");
          return {};
        },
        6, threads);
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0) {
      total_in += static_cast<size_t>(n);
      if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return 1;
    }
    if (!w.Finish()) return 1;
  } else {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<char> obuf(256 * 1024);
    ssize_t n;
    int flush = Z_NO_FLUSH;
    do {
      n = ::read(in, buf.data(), buf.size());
      if (n < 0) return 1;
      total_in += static_cast<size_t>(n);
      // A read of 0 bytes still goes to deflate, with Z_FINISH and no input, because that is what
      // pushes out the buffered data and the trailer.
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_in = static_cast<uInt>(n);
      // A full output buffer may mean more is waiting: 262144 bytes produced leave avail_out at 0
      // and run deflate again, 1000 bytes leave 261144 and end the loop.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
        zs.avail_out = static_cast<uInt>(obuf.size());
        deflate(&zs, flush);
        if (!WriteAll(out, obuf.data(), obuf.size() - zs.avail_out)) return 1;
      } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
  }
  // Closed before the clock is read, so the time includes the close; with no fsync, the bytes need
  // not have reached the disk by then.
  if (::close(out) != 0) return 1;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The rate counts uncompressed input in millions of bytes: 500000000 bytes in 2 s print as 250.0
  // MB/s.
  std::printf("%s: %.2f s, %.1f MB/s\n", mode.c_str(), secs, total_in / secs / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gzip" && argc >= 5) return Gzip(argc - 1, argv + 1);
  if (cmd == "pack" && argc == 4) {
    auto r = backup::packArchive(argv[2], argv[3]);
    return r ? 0 : Fail(r.error());
  }
  if (cmd == "verify" && argc == 3) {
    auto m = backup::readManifestFromArchive(argv[2]);
    if (!m) return Fail(m.error());
    auto r = backup::VerifyArchive(argv[2], *m, {});
    return r ? 0 : Fail(r.error());
  }
  std::fprintf(stderr,
               "usage: %s gzip INPUT OUTPUT (parallel [THREADS] | zlib)\n"
               "       %s pack STAGING ARCHIVE\n"
               "       %s verify ARCHIVE\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
