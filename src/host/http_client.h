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
  std::string user, password;  // Basic auth when user is not empty
  std::chrono::milliseconds timeout{15000};
  size_t max_body = 1 << 20;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
};

// Transport failures (DNS, connect, TLS, time-out, over-long body) are errors;
// any HTTP status is a response.
core::Result<HttpResponse> HttpDo(const HttpRequest& req);

}  // namespace host
