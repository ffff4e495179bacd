// A small HTTP client: one request, an overall time limit, the body read up
// to a bound, and the status line as the server sent it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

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

}  // namespace host
