// A small HTTP client: one request, an overall time limit, the body read up
// to a bound, and the status line as the server sent it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace host {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::string content_type;
  std::string user, password;  // Basic auth when user is not empty or basic_auth is set
  bool basic_auth = false;     // send the credentials even with an empty user
  std::chrono::milliseconds timeout{15000};
  size_t max_body = 1 << 20;
  // Keep the first max_body bytes and stop reading, instead of failing.
  bool cut_long_body = false;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
};

// Transport failures (DNS, connect, TLS, time-out, over-long body unless cut)
// are errors; any HTTP status is a response. Redirects are followed, but the
// credentials only ever go to the host, port and scheme of the first URL.
// Request headers are never logged.
core::Result<HttpResponse> HttpDo(const HttpRequest& req);

// A request for an API that signs its own headers and moves large bodies:
// any method, the caller's headers and nothing else added, a body sent with
// a plain Content-Length, no redirects, no overall limit by default but a
// connect limit and a low-speed limit, and a cancel flag another thread may set.
struct HttpExchange {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // sent when send_body (PUT and POST)
  bool send_body = false;
  std::chrono::milliseconds connect_timeout{10000};
  long low_speed_bytes = 1;  // per second, below for low_speed_time: an error
  std::chrono::seconds low_speed_time{60};
  std::chrono::milliseconds timeout{0};  // overall; 0: none
  std::string ca_file;                   // empty: the system's CA store
  // Set from any thread: the transfer stops within about a second.
  const std::atomic<bool>* cancel = nullptr;
  // The body piece by piece; false stops the transfer (an error). Unset:
  // the body is kept, up to max_body.
  std::function<bool(std::string_view)> on_body;
  size_t max_body = 1 << 20;
};

struct HttpExchangeResponse {
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;                                          // when no on_body was given
  bool cancelled = false;
  // The first header of that (lower-case) name, or "".
  std::string Header(std::string_view name) const;
};

struct HttpFailure {
  // False when trying again cannot help: the server's certificate was
  // refused, the URL or the CA file is unusable.
  bool retryable = true;
  bool tls_refused = false;
};

// Transport failures and cancellation are errors (cancellation is seen
// through the cancel flag), described in `failure` when given; any HTTP
// status is a response.
core::Result<HttpExchangeResponse> HttpExchangeDo(const HttpExchange& req,
                                                  HttpFailure* failure = nullptr);

}  // namespace host
