/*
 * Performs blocking HTTP requests on a fresh libcurl easy handle for each call. HttpDo is the
 * simple form that follows redirects; HttpExchangeDo sends the caller's headers, can stream the
 * reply body and can be cancelled. Both get libcurl's functions from LoadCurl, point the callbacks
 * at a small state struct on their own stack, and let curl_easy_perform fill the response through
 * it. A callback can only tell libcurl to abort, so it notes the reason in that struct, and the
 * caller checks these flags before it reports libcurl's own error code.
 */
#include "host/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <mutex>

#include "core/text.h"

namespace host {
namespace {

// Shared by HttpDo and its two callbacks. It points into HttpDo's stack frame, which is enough
// because libcurl calls back only while easy_perform runs.
struct Sink {
  HttpResponse* resp;
  size_t max_body;
  bool cut;
  // Tells our own abort for size apart from other write errors, since libcurl reports both as
  // CURLE_WRITE_ERROR.
  bool overflow = false;
};

// Returning anything but the offered length makes libcurl end the transfer. With max_body 10, 8
// bytes held and a piece of 5, 13 exceeds 10: when cutting, the first 2 bytes are still kept, so
// the body ends at exactly 10. A body of exactly max_body bytes is no overflow.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->resp->body.size() + len > s->max_body) {
    s->overflow = true;
    if (s->cut) s->resp->body.append(data, s->max_body - s->resp->body.size());
    return 0;  // aborts the transfer: the rest is never read
  }
  s->resp->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  // Every response of a redirect chain starts with its status line; keep the last.
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found" becomes "404 Not Found"; an HTTP/2 line yields just "404", which
    // HttpDo completes later.
    auto sp = line.find(' ');
    s->resp->status_text =
        sp == std::string_view::npos ? "" : std::string(core::Trim(line.substr(sp + 1)));
    // Drops whatever an earlier response left, so the body belongs to the same response as the
    // status text.
    s->resp->body.clear();
  }
  return size * n;
}

// Fallback for replies without a reason phrase. A code not listed gives "", so the status text is
// then built from the number alone.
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

// libcurl and its TLS stack are loaded only by the commands that speak HTTP,
// so every other command starts without them.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
};

// Loads the library once per process, on the first request; concurrent first callers wait in
// call_once. The outcome is kept in the statics: a failed load is not tried again, and later calls
// return the same error. The handle is never closed, so the function pointers stay valid until
// exit.
core::Result<const CurlApi*> LoadCurl() {
  static CurlApi api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      error = std::string("cannot load libcurl: ") + ::dlerror();
      return;
    }
    auto sym = [&](const char* name) {
      void* p = ::dlsym(h, name);
      // Only the first missing symbol is named; later ones do not overwrite it.
      if (!p && error.empty()) error = std::string("libcurl lacks ") + name;
      return p;
    };
    api.global_init = reinterpret_cast<decltype(api.global_init)>(sym("curl_global_init"));
    api.easy_init = reinterpret_cast<decltype(api.easy_init)>(sym("curl_easy_init"));
    api.easy_setopt = reinterpret_cast<decltype(api.easy_setopt)>(sym("curl_easy_setopt"));
    api.easy_perform = reinterpret_cast<decltype(api.easy_perform)>(sym("curl_easy_perform"));
    api.easy_getinfo = reinterpret_cast<decltype(api.easy_getinfo)>(sym("curl_easy_getinfo"));
    api.easy_cleanup = reinterpret_cast<decltype(api.easy_cleanup)>(sym("curl_easy_cleanup"));
    api.easy_strerror = reinterpret_cast<decltype(api.easy_strerror)>(sym("curl_easy_strerror"));
    api.slist_append = reinterpret_cast<decltype(api.slist_append)>(sym("curl_slist_append"));
    api.slist_free_all = reinterpret_cast<decltype(api.slist_free_all)>(sym("curl_slist_free_all"));
    // Global initialisation belongs inside call_once: it must come before any easy handle is made
    // and is not thread-safe in every libcurl version.
    if (error.empty()) api.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!error.empty()) return core::Fail(error);
  return &api;
}

}  // namespace

// Sets up the handle, performs the transfer, frees everything, and only then judges the result, so
// no error return after the transfer leaks the handle or the header list.
core::Result<HttpResponse> HttpDo(const HttpRequest& req) {
  auto loaded = LoadCurl();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& c = **loaded;
  CURL* curl = c.easy_init();
  if (!curl) return core::Fail("cannot initialise the HTTP client");
  HttpResponse resp;
  Sink sink{&resp, req.max_body, req.cut_long_body};
  // Zeroed so that an empty buffer afterwards means libcurl wrote no detail. It has to outlive the
  // handle, which keeps a pointer to it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads. The option calls are variadic, so numbers must be passed as long: hence the L
  // suffixes and casts.
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  struct curl_slist* headers = nullptr;
  if (req.body) {
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
    // The explicit size lets a body contain zero bytes; otherwise libcurl would use strlen. The
    // body itself is not copied, so req must stay unchanged until the transfer ends.
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body->size()));
    if (!req.content_type.empty())
      headers = c.slist_append(headers, ("Content-Type: " + req.content_type).c_str());
  }
  if (headers) c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl sends these only to the first URL's host, port and scheme, so a
  // redirect elsewhere never carries them.
  c.easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (req.basic_auth || !req.user.empty()) {
    c.easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    c.easy_setopt(curl, CURLOPT_USERNAME, req.user.c_str());
    c.easy_setopt(curl, CURLOPT_PASSWORD, req.password.c_str());
  }
  CURLcode rc = c.easy_perform(curl);
  // Must be read before the clean-up destroys the handle. The status stays 0 when no response
  // arrived.
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  c.slist_free_all(headers);
  c.easy_cleanup(curl);
  // Checked ahead of rc, which would only say that writing failed.
  if (sink.overflow && !req.cut_long_body)
    return core::Failf("reply body exceeds {} bytes", req.max_body);
  // A write error after an overflow is the expected end of a cut body, so it counts as success
  // here.
  if (rc != CURLE_OK && !(sink.overflow && rc == CURLE_WRITE_ERROR)) {
    std::string detail = errbuf[0] ? errbuf : c.easy_strerror(rc);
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

namespace host {
namespace {

// The counterpart of Sink for HttpExchangeDo; the two flags record which of the body callback's
// reasons ended the transfer.
struct ExchangeState {
  const HttpExchange* req;
  HttpExchangeResponse* resp;
  bool overflow = false;
  bool stopped = false;  // the caller's sink said stop
};

// With on_body set, pieces go straight to the caller: nothing is stored and max_body does not
// apply. Without it, a piece that would pass max_body is dropped whole and the transfer fails.
size_t OnExchangeBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ExchangeState*>(user);
  size_t len = size * n;
  if (s->req->on_body) {
    if (!s->req->on_body(std::string_view(data, len))) {
      s->stopped = true;
      return 0;
    }
    return len;
  }
  if (s->resp->body.size() + len > s->req->max_body) {
    s->overflow = true;
    return 0;
  }
  s->resp->body.append(data, len);
  return len;
}

size_t OnExchangeHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ExchangeState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new response (after a 100 Continue)
    auto sp = line.find(' ');
    s->resp->status_text =
        sp == std::string_view::npos ? "" : std::string(core::Trim(line.substr(sp + 1)));
    // Headers of an interim response must not mix with those of the final one.
    s->resp->headers.clear();
    return size * n;
  }
  // Splits at the first colon, so a value such as a URL keeps its own. The blank line that ends
  // the headers has no colon and is skipped. Beyond 200 headers the rest are ignored, which bounds
  // memory without failing the transfer.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && s->resp->headers.size() < 200)
    s->resp->headers.emplace_back(core::ToLower(core::Trim(line.substr(0, colon))),
                                  std::string(core::Trim(line.substr(colon + 1))));
  return size * n;
}

// libcurl calls this regularly, also while no data moves; a non-zero result aborts with
// CURLE_ABORTED_BY_CALLBACK.
int OnExchangeProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<ExchangeState*>(user);
  return s->req->cancel && s->req->cancel->load() ? 1 : 0;
}

}  // namespace

// Compares exactly, so the name must be given in lower case, as OnExchangeHeader stores it. A
// missing header and an empty one look the same.
std::string HttpExchangeResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

core::Result<HttpExchangeResponse> HttpExchangeDo(const HttpExchange& req, HttpFailure* failure) {
  auto loaded = LoadCurl();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& c = **loaded;
  HttpExchangeResponse resp;
  // A request already cancelled never reaches the network.
  if (req.cancel && req.cancel->load()) {
    resp.cancelled = true;
    return core::Failf("{} {}: cancelled", req.method, req.url);
  }
  CURL* curl = c.easy_init();
  if (!curl) return core::Fail("cannot initialise the HTTP client");
  ExchangeState st{&req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool https = req.url.starts_with("https://");
  c.easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The URL is used as given: a key's "." or ".." segment is not folded away.
  c.easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Only the scheme the URL names is allowed; one that is neither http nor https fails as an
  // unsupported protocol, which is not retryable.
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
  // A redirect comes back to the caller as an ordinary 3xx response.
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) c.easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
  c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.timeout.count() > 0)
    c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // With the defaults, a transfer under 1 byte per second for 60 seconds is ended with
  // CURLE_OPERATION_TIMEDOUT, so a stall also surfaces as kTimeout.
  c.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
  c.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
  // The progress callback, and with it cancellation, works only when progress is switched on.
  c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnExchangeProgress);
  c.easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnExchangeBody);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnExchangeHeader);
  c.easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  if (req.method == "HEAD") {
    // Naming HEAD through CUSTOMREQUEST would change only the verb, and libcurl would then wait
    // for a body that never comes.
    c.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  struct curl_slist* headers = nullptr;
  if (req.send_body) {
    // Never a null pointer: libcurl would read the body from standard input.
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // No form content type of libcurl's own, and no wait for a 100 Continue.
    headers = c.slist_append(headers, "Content-Type:");
    headers = c.slist_append(headers, "Expect:");
  }
  // slist_append copies the string, so the temporary may go. The list itself must live until the
  // transfer is over.
  for (const auto& [name, value] : req.headers)
    headers = c.slist_append(headers, (name + ": " + value).c_str());
  if (headers) c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = c.easy_perform(curl);
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  c.slist_free_all(headers);
  c.easy_cleanup(curl);
  // Cancellation outranks other causes: an error that arrives while the flag is set is reported as
  // cancelled. A transfer that finished with CURLE_OK is still returned, even if the flag was set
  // at the last moment.
  if (rc == CURLE_ABORTED_BY_CALLBACK || (req.cancel && req.cancel->load() && rc != CURLE_OK)) {
    resp.cancelled = true;
    return core::Failf("{} {}: cancelled", req.method, req.url);
  }
  if (st.overflow)
    return core::Failf("{} {}: reply body exceeds {} bytes", req.method, req.url, req.max_body);
  if (st.stopped) return core::Failf("{} {}: the reader stopped the transfer", req.method, req.url);
  if (rc != CURLE_OK) {
    if (failure) {
      // A refused certificate or unusable CA file will not change on a second try. A failed DNS
      // lookup, for example, leaves tls_refused false and retryable true.
      failure->tls_refused = rc == CURLE_PEER_FAILED_VERIFICATION ||
                             rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_ISSUER_ERROR ||
                             rc == CURLE_SSL_CERTPROBLEM;
      failure->retryable =
          !failure->tls_refused && rc != CURLE_URL_MALFORMAT && rc != CURLE_UNSUPPORTED_PROTOCOL;
    }
    std::string detail = errbuf[0] ? errbuf : c.easy_strerror(rc);
    return core::Fail(
        fmt::format("{} {}: {}", req.method, req.url, detail),
        rc == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::kTimeout : core::ErrorKind::kNone);
  }
  if (resp.status_text.empty() || resp.status_text == std::to_string(resp.status))
    resp.status_text = core::Join({std::to_string(resp.status), ReasonPhrase(resp.status)}, " ");
  return resp;
}

}  // namespace host
