#include "host/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "core/text.h"

namespace host {
namespace {

struct Sink {
  HttpResponse* resp;
  size_t max_body;
  bool overflow = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->resp->body.size() + len > s->max_body) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->resp->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  // Every response of a redirect chain starts with its status line; keep the last.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    s->resp->status_text =
        sp == std::string_view::npos ? "" : std::string(core::Trim(line.substr(sp + 1)));
    s->resp->body.clear();
  }
  return size * n;
}

const char* ReasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace

core::Result<HttpResponse> HttpDo(const HttpRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return core::Fail("cannot initialise the HTTP client");
  HttpResponse resp;
  Sink sink{&resp, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  struct curl_slist* headers = nullptr;
  if (req.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body->size()));
    if (!req.content_type.empty())
      headers = curl_slist_append(headers, ("Content-Type: " + req.content_type).c_str());
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!req.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, req.password.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (sink.overflow) return core::Failf("reply body exceeds {} bytes", req.max_body);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return core::Fail(
        fmt::format("{} {}: {}", req.method, req.url, detail),
        rc == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::kTimeout : core::ErrorKind::kNone);
  }
  // HTTP/2 has no reason phrase; name the standard one.
  if (resp.status_text.empty() || resp.status_text == std::to_string(resp.status))
    resp.status_text = core::Join({std::to_string(resp.status), ReasonPhrase(resp.status)}, " ");
  resp.status_text = std::string(core::Trim(resp.status_text));
  return resp;
}

}  // namespace host
