// CurlHttpClient: the HttpClient over libcurl, one easy handle per GET.
// Protocols and redirect protocols are limited to http and https, at most
// kMaxRedirects redirects are followed, signals are never used, and TLS
// peers and host names are always verified. Thread safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/http_client.h"

namespace vesk::platform {

class CurlHttpClient final : public HttpClient {
 public:
  static constexpr long kMaxRedirects = 10;

  // Trusts the system's CA store.
  CurlHttpClient() = default;

  // Trusts only the certificates in `ca_file_for_tests` (PEM). For tests
  // that serve HTTPS with a certificate of their own; the product never
  // passes one.
  explicit CurlHttpClient(std::filesystem::path ca_file_for_tests) : ca_file_(std::move(ca_file_for_tests)) {}

  Result<void, HttpError> get(const std::string& url, HttpResponseSink& sink) override;

 private:
  std::optional<std::filesystem::path> ca_file_;
};

}  // namespace vesk::platform
