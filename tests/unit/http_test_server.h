// A tiny HTTP/1.1 server on a loopback address, one connection at a time,
// answering from a handler and recording every request it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct HttpSeen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

// One background thread accepts, reads, records and answers, so the handler runs there and not on
// the test's thread. Whatever a handler captures must outlive the server. Only seen_ and stop_
// change after the thread starts; the mutex guards the first and the second is atomic.
class HttpTestServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpSeen&)>;

  explicit HttpTestServer(Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)), address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one, which getsockname then reports.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("test server cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, since Serve uses fd_. The socket already listens, so a client may connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }
  // The socket is closed only after the join, so the thread never polls a closed descriptor. A
  // handler still running delays destruction until it returns.
  ~HttpTestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::vector<HttpSeen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  // "GET /path" per request, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    // seen() takes the lock and returns a copy; locking here as well would deadlock on the
    // non-recursive mutex.
    for (const auto& s : seen()) out.push_back(s.method + " " + s.target);
    return out;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }

  void Handle(int c) {
    std::string in;
    char buf[65536];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A client that closes before the blank line leaves no record and gets no answer.
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    HttpSeen req;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
    // giving two characters from 4.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // pos stands on the CRLF before each header line, hence the + 2.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A repeated header keeps only its last value.
        req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = next;
    }
    size_t want =
        req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // The read that completed the head may already have brought part of the body.
    std::string body = in.substr(head_end + 4);
    while (body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    req.body = body;
    {
      // The lock ends before the handler is called, so a slow handler does not block seen(), and
      // the handler may call it too.
      std::lock_guard l(mu_);
      seen_.push_back(req);
    }
    HttpAnswer a = handler_(req);
    // A handler may state the length itself (an answer to HEAD, a cut body).
    bool has_length = false;
    // A prefix test, matched in exactly this spelling.
    for (const auto& h : a.headers) has_length |= h.rfind("Content-Length:", 0) == 0;
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" +
        (has_length ? "" : "Content-Length: " + std::to_string(a.body.size()) + "\r\n") +
        "Connection: close\r\n";
    for (const auto& h : a.headers) out += h + "\r\n";
    out += "\r\n" + a.body;
    // The client may hang up early (a cut body): no SIGPIPE.
    for (size_t off = 0; off < out.size();) {
      // send may take only part of the data, so the loop continues from off.
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<HttpSeen> seen_;
  std::thread thread_;
};

}  // namespace test_support
