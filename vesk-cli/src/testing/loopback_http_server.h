// LoopbackHttpServer: a small HTTP/1.1 server on 127.0.0.1 for tests, over
// plain TCP or TLS (a self-signed certificate for 127.0.0.1 made once per
// process with the openssl command line tool). Each route answers a chosen
// status, headers and body, and can pace the body, announce more than it
// sends, leave a chunked body unfinished, or hold the body part way until
// the test releases it. One request per connection, one thread per
// connection. Thread safe; for tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing {

struct HttpRoute {
  int status = 200;
  // Extra header lines, sent as given, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length announced; by default the body's size. Announcing
  // more than the body sends the body and then closes the connection.
  std::optional<std::uint64_t> content_length;
  // No Content-Length at all: the body ends when the connection closes.
  bool omit_length = false;
  // Send the body chunked; with `cut_chunked` the final empty chunk is
  // never sent (the connection closes instead).
  bool chunked = false;
  bool cut_chunked = false;
  // Pacing: pieces of `piece_bytes` (0: the whole body at once) with
  // `piece_delay` before each piece after the first.
  std::size_t piece_bytes = 0;
  std::chrono::milliseconds piece_delay{0};
  // After this many body bytes, wait until release() (or the server stops).
  std::optional<std::size_t> hold_after;
};

class LoopbackHttpServer {
 public:
  enum class Scheme { Http, Https };

  // Listens on 127.0.0.1 at a free port. Fails the calling test (and
  // returns null) when the socket, the certificate or TLS cannot be set up.
  static std::unique_ptr<LoopbackHttpServer> start(Scheme scheme = Scheme::Http);

  // Stops accepting, breaks every open connection and joins every thread.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:{port}{path}" (or https); `path` starts with "/".
  std::string url(std::string_view path) const;

  // Answers requests whose path (the target before any "?") is `path`.
  // Requests to other paths get 404 with a short body.
  void route(const std::string& path, HttpRoute route);

  // The certificate that an HTTPS client must trust (PEM).
  static std::filesystem::path certificate_file();

  // Requests received for `path` so far.
  int requests(const std::string& path) const;

  // Blocks until `count` responses in all have reached their hold point, or
  // `timeout` passes; true when they did.
  bool wait_held(int count, std::chrono::milliseconds timeout);
  // Lets every held response (and every later one) go on.
  void release();

 private:
  struct Connection;
  LoopbackHttpServer() = default;

  void accept_loop();
  void serve(int fd);
  // Sends all of `data`; false when the peer has gone.
  bool send_all(Connection& c, std::string_view data);
  // Waits `delay`, or less when the server stops; false when stopping.
  bool pause_for(std::chrono::milliseconds delay);

  Scheme scheme_ = Scheme::Http;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept opaque to spare users the OpenSSL headers
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  int held_ = 0;
  std::map<std::string, HttpRoute> routes_;
  std::map<std::string, int> request_counts_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace vesk::testing
