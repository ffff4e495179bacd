/*
 * Tests whether TCP ports accept a connection, by starting non-blocking connects and waiting for
 * them in poll. ProbeLocalPort handles a single loopback port and returns success or an error.
 * ProbeTcpEndpoints starts its connects through StartConnect, then waits for them under one shared
 * deadline; each endpoint ends as answered, refused, failed or without answer, at its own index in
 * the result. A socket is closed as soon as its outcome is known, and no data is sent.
 */
#include "host/tcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

core::Result<void> ProbeLocalPort(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Failf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string target = "127.0.0.1:" + std::to_string(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
    // close() may change errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return core::Failf("dial tcp {}: connect: {}", target, std::strerror(err));
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int pr;
    do {
      pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (pr < 0 && errno == EINTR);
    if (pr == 0) {
      ::close(fd);
      return core::Failf("dial tcp {}: i/o timeout", target);
    }
    // Writable just means that the attempt is over; SO_ERROR tells whether it worked, for example
    // 0 or ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (pr < 0 || err != 0) {
      ::close(fd);
      return core::Failf("dial tcp {}: connect: {}", target, std::strerror(err ? err : errno));
    }
  }
  ::close(fd);
  return {};
}

}  // namespace host

namespace host {
namespace {

using Outcome = TcpProbeResult::Outcome;

TcpProbeResult Finished(int err, const std::string& target) {
  if (err == 0) return {Outcome::kAnswered, ""};
  std::string text = fmt::format("dial tcp {}: connect: {}", target, std::strerror(err));
  return {err == ECONNREFUSED ? Outcome::kRefused : Outcome::kFailed, std::move(text)};
}

std::string Target(const TcpEndpoint& e) {
  // IPv6 needs brackets to set the port apart: "::1" and 80 give "[::1]:80".
  return e.address.find(':') != std::string::npos ? fmt::format("[{}]:{}", e.address, e.port)
                                                  : fmt::format("{}:{}", e.address, e.port);
}

// A socket with a connection under way, or -1 with `done` filled in.
int StartConnect(const TcpEndpoint& e, TcpProbeResult& done) {
  // Both pointers view the same zeroed storage, which is large enough for either family; the parse
  // that succeeds decides which one is filled in and how long it is.
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // Checked before the cast to 16 bits, which would turn 65616 into 80.
  if (e.port < 1 || e.port > 65535) {
    done = {Outcome::kFailed, fmt::format("invalid port {}", e.port)};
    return -1;
  }
  if (::inet_pton(AF_INET, e.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(e.port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, e.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(e.port));
    len = sizeof *v6;
  } else {
    done = {Outcome::kFailed, fmt::format("not a numeric address: {}", e.address)};
    return -1;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    done = {Outcome::kFailed, fmt::format("socket: {}", std::strerror(errno))};
    return -1;
  }
  // A connect can finish at once; -1 then means there is nothing left to wait for, not that it
  // failed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ::close(fd);
    done = Finished(0, Target(e));
    return -1;
  }
  if (errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    done = Finished(err, Target(e));
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<TcpProbeResult> ProbeTcpEndpoints(const std::vector<TcpEndpoint>& endpoints,
                                              std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Taken before the first connect, so starting them counts against the limit too.
  const auto deadline = Clock::now() + limit;
  std::vector<TcpProbeResult> results(endpoints.size());
  std::vector<pollfd> waiting;
  std::vector<size_t> index;  // waiting[i] probes endpoints[index[i]]
  for (size_t i = 0; i < endpoints.size(); ++i) {
    int fd = StartConnect(endpoints[i], results[i]);
    if (fd < 0) continue;
    waiting.push_back({fd, POLLOUT, 0});
    index.push_back(i);
  }
  while (!waiting.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // With 7.6 ms left the cast gives 7 and this waits 8, so poll does not time out before the
    // deadline.
    int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A finished entry is replaced by the last one, in both vectors alike, and i stays put to look
    // at the one moved in. With index {0, 1, 2} and entry 0 done, index becomes {2, 1} and
    // endpoint 2 is next.
    for (size_t i = 0; i < waiting.size();) {
      if (waiting[i].revents == 0) {
        ++i;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      ::close(waiting[i].fd);
      results[index[i]] = Finished(err, Target(endpoints[index[i]]));
      waiting[i] = waiting.back();
      waiting.pop_back();
      index[i] = index.back();
      index.pop_back();
    }
  }
  for (size_t i = 0; i < waiting.size(); ++i) {
    ::close(waiting[i].fd);
    results[index[i]] = {Outcome::kNoAnswer,
                         fmt::format("dial tcp {}: i/o timeout", Target(endpoints[index[i]]))};
  }
  return results;
}

}  // namespace host
