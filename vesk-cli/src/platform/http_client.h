// The OS layer's HTTP client: one GET per call, its response head and body
// handed to a caller's sink as they arrive. Requests use the client's own
// defaults: the program adds no header, time-out or proxy setting. Only http
// and https are spoken, also after a redirect; redirects are followed up to
// a fixed bound, and TLS peers are always verified. A status of 400 or above
// is a failed request. Implementations are thread safe: any number of GETs
// may run at once on different threads, each on its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vesk::platform {

// The final response of a request (after the redirects the client followed).
struct HttpResponseHead {
  std::string final_url;
  long status = 0;
  // The header fields in arrival order, names as sent, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header named `name` (ASCII letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives one response. Both calls come on the thread that called get, and
// may block there (a paused run): the connection stays open meanwhile.
class HttpResponseSink {
 public:
  virtual ~HttpResponseSink() = default;

  // Called once, when the final response has a status below 400, before its
  // first body bytes (or at its end when it has no body). Answer false to
  // abandon the transfer (get then fails with Kind::Aborted).
  virtual bool on_response(const HttpResponseHead& head) = 0;

  // Called with each piece of the body in order, never with an empty one.
  // Answer false to abandon the transfer (Kind::Aborted).
  virtual bool on_body(std::span<const std::byte> data) = 0;

  // Asked often while the request runs, before and after on_response, and
  // at least about once a second while nothing arrives at all (a stalled
  // server), so that a stop reaches a transfer that no byte wakes. Answer
  // false to abandon the transfer (Kind::Aborted). Must answer at once.
  virtual bool keep_going() { return true; }
};

struct HttpError {
  enum class Kind : std::uint8_t {
    // No response to save: transport error, unusable or refused URL, or a
    // status of 400 or above. on_response was not called.
    Request,
    // The body failed after on_response.
    Body,
    // The connection ended before the body did (short of the announced
    // length, or an unfinished chunked body). on_response was called.
    Truncated,
    // The sink answered false.
    Aborted,
  };
  Kind kind = Kind::Request;
  // Displayable text. For a status of 400 or above:
  // "{final URL}: status code {status}", followed by
  // " (redirected from {URL})" when redirects were followed.
  std::string text;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GETs `url` and feeds the final response to `sink`. Succeeds when the
  // whole body was received and handed over. Errors: see HttpError.
  virtual Result<void, HttpError> get(const std::string& url, HttpResponseSink& sink) = 0;
};

// The process's HTTP client (libcurl, the system's CA store). Lives for the
// whole process.
HttpClient& default_http_client();

}  // namespace vesk::platform
