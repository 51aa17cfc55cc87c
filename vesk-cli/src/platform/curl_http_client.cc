/*
 * Performs an HTTP GET through a libcurl easy handle and streams the response into an
 * HttpResponseSink. get configures the handle and points the header, write and progress callbacks
 * at a Transfer on its own stack. From libcurl's header lines the Transfer rebuilds the head of
 * the final response. Before the first body bytes, or at the end of a transfer with no body,
 * deliver checks the status and hands the head to the sink. A refusal or exception from the sink
 * is stored in failure_ and stops libcurl through a callback's error return; finish then combines
 * that stored failure with libcurl's result code into the returned error.
 */
#include "platform/curl_http_client.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

namespace vesk::platform {
namespace {

// libcurl's global set-up is not thread safe and must happen once, before
// any handle is made.
bool ensure_curl_initialised() {
  // The result of the single init is kept, so once curl_global_init has failed every later get
  // fails at once instead of trying again.
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A–Z are folded, so "Content-Length" matches "content-length"; bytes of 0x80 and above
    // are compared as they are.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Also drops the CR LF that ends each header line, so " text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One GET in flight: the head of the response being received and what the
// callbacks decided. Lives on the stack of CurlHttpClient::get.
class Transfer {
 public:
  // Keeps references to url and sink, so both must outlive the Transfer; get ensures this by
  // holding it on its stack until after curl_easy_perform.
  Transfer(CURL* easy, const std::string& url, HttpResponseSink& sink) : easy_(easy), url_(url), sink_(sink) {}

  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self) {
    // The line is size*count bytes and not NUL-terminated; returning its full length tells libcurl
    // to go on.
    return static_cast<Transfer*>(self)->on_header_line(std::string_view(data, size * count));
  }
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->on_write(data, size * count);
  }
  // libcurl calls this also while the connection is silent, which a write
  // callback never is.
  static int progress_callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl abort the transfer; finish then reports failure_ in place of
    // libcurl's code.
    return static_cast<Transfer*>(self)->on_progress() ? 0 : 1;
  }

  // Settles the outcome once curl_easy_perform has returned `rc` with
  // `error_text` in its error buffer.
  Result<void, HttpError> finish(CURLcode rc, const char* error_buffer) {
    // A failure recorded by a callback wins, because rc then only says that a callback stopped the
    // transfer.
    if (failure_) return *failure_;
    const std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    if (rc == CURLE_OK) {
      // A response without a body never reaches write_callback, so its head is delivered here; a
      // status of 400 or more fails through failure_.
      if (!delivered_ && !deliver()) return *failure_;
      return {};
    }
    if (rc == CURLE_PARTIAL_FILE) {
      // The head arrived whole but the body ended early: the response exists.
      if (!delivered_ && headers_complete_ && !deliver()) return *failure_;
      if (delivered_) return HttpError{HttpError::Kind::Truncated, text};
    }
    // Kind::Body when the sink already had the head and the failure came during the body;
    // Kind::Request when it came before that.
    return HttpError{delivered_ ? HttpError::Kind::Body : HttpError::Kind::Request, text};
  }

 private:
  std::size_t on_header_line(std::string_view line) {
    // Trailers of a chunked body come through here too; the head the sink
    // saw is final.
    if (delivered_) return line.size();
    const std::string_view content = trim_ows(line);
    // The raw line is tested, because a status line such as "HTTP/1.1 302 Found" starts every
    // response in a redirect chain.
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after a redirect or an interim 1xx): only the
      // final one's fields count.
      head_.headers.clear();
      headers_complete_ = false;
    } else if (content.empty()) {
      headers_complete_ = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
      auto& value = head_.headers.back().second;
      value += ' ';
      value += content;
    } else if (const auto colon = content.find(':'); colon != std::string_view::npos) {
      head_.headers.emplace_back(std::string(trim_ows(content.substr(0, colon))),
                                 std::string(trim_ows(content.substr(colon + 1))));
    }
    return line.size();
  }

  std::size_t on_write(const char* data, std::size_t size) {
    // The status check and the sink's on_response always run before the first body bytes; a 404
    // aborts here before any of its body is written.
    if (!delivered_ && !deliver()) return CURL_WRITEFUNC_ERROR;
    if (size == 0) return 0;
    try {
      if (!sink_.on_body(std::span(reinterpret_cast<const std::byte*>(data), size))) {
        failure_ = HttpError{HttpError::Kind::Aborted, "transfer abandoned"};
        return CURL_WRITEFUNC_ERROR;
      }
    } catch (const std::exception& e) {
      failure_ = HttpError{HttpError::Kind::Body, e.what()};
      return CURL_WRITEFUNC_ERROR;
    } catch (...) {
      failure_ = HttpError{HttpError::Kind::Body, "unknown failure while receiving"};
      return CURL_WRITEFUNC_ERROR;
    }
    return size;
  }

  bool on_progress() {
    // A failure recorded elsewhere also aborts at the next progress call, even while the
    // connection stays silent.
    if (failure_) return false;
    try {
      if (sink_.keep_going()) return true;
      failure_ = HttpError{HttpError::Kind::Aborted, "transfer abandoned"};
    } catch (const std::exception& e) {
      failure_ = HttpError{HttpError::Kind::Body, e.what()};
    } catch (...) {
      failure_ = HttpError{HttpError::Kind::Body, "unknown failure while receiving"};
    }
    return false;
  }

  // Checks the final status and hands the head to the sink. False when the
  // transfer must end; failure_ then says why.
  bool deliver() {
    // Stays 0 if libcurl cannot report a code.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    // The URL after redirects; the requested URL when libcurl gives none.
    head_.final_url = effective != nullptr ? effective : url_;
    head_.status = status;
    if (status >= 400) {
      std::string text = head_.final_url + ": status code " + std::to_string(status);
      long redirects = 0;
      curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
      if (redirects > 0) text += " (redirected from " + url_ + ")";
      failure_ = HttpError{HttpError::Kind::Request, std::move(text)};
      return false;
    }
    // Set before on_response, so a sink that throws is not handed the head a second time, and
    // trailer lines after it are ignored.
    delivered_ = true;
    try {
      if (!sink_.on_response(head_)) {
        failure_ = HttpError{HttpError::Kind::Aborted, "transfer abandoned"};
        return false;
      }
    } catch (const std::exception& e) {
      failure_ = HttpError{HttpError::Kind::Body, e.what()};
      return false;
    } catch (...) {
      failure_ = HttpError{HttpError::Kind::Body, "unknown failure while receiving"};
      return false;
    }
    return true;
  }

  CURL* easy_;
  const std::string& url_;
  HttpResponseSink& sink_;
  HttpResponseHead head_;
  bool headers_complete_ = false;
  bool delivered_ = false;
  std::optional<HttpError> failure_;
};

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  // The first field that matches, ignoring case, wins; later duplicates are never returned.
  for (const auto& [field, value] : headers) {
    if (ascii_iequal(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Result<void, HttpError> CurlHttpClient::get(const std::string& url, HttpResponseSink& sink) {
  if (!ensure_curl_initialised()) return HttpError{HttpError::Kind::Request, "the HTTP library could not start"};
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return HttpError{HttpError::Kind::Request, "the HTTP library could not make a request"};
  CURL* h = easy.get();

  Transfer transfer(h, url, sink);
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Empty when no CA file was given, which leaves libcurl's default trust in place.
  const std::string ca_file = ca_file_ ? ca_file_->string() : std::string();

  // Links come from files anyone can write: speak http and https only, also
  // where a redirect points, and bound the redirects.
  bool ok = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header_callback) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write_callback) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_callback) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (ok && !ca_file.empty()) {
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (!ok) {
    return HttpError{HttpError::Kind::Request,
                     error_buffer[0] != '\0' ? std::string(error_buffer) : "the HTTP library refused a setting"};
  }

  const CURLcode rc = curl_easy_perform(h);
  return transfer.finish(rc, error_buffer);
}

HttpClient& default_http_client() {
  // Created on the first call and never destroyed; every call returns the same client.
  static CurlHttpClient* client = new CurlHttpClient();
  return *client;
}

}  // namespace vesk::platform
