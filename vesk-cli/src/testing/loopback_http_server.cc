#include "testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vesk::testing {
namespace {

struct Certificate {
  TempDir dir;
  bool made = false;
  std::filesystem::path cert() const { return dir / "cert.pem"; }
  std::filesystem::path key() const { return dir / "key.pem"; }
};

// The certificate is made once per process under call_once and kept in a static temporary folder,
// so every HTTPS server and certificate_file() share it; made stays false if the openssl command
// fails, and it is never tried again.
const Certificate& certificate() {
  static Certificate c;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                c.key().string() + "' -out '" + c.cert().string() + "' >/dev/null 2>&1";
    c.made = std::system(command.c_str()) == 0;
  });
  return c;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // A status outside this list still gets a well-formed status line, with a placeholder phrase.
    default: return "Status";
  }
}

// Chunk sizes are written in hexadecimal in chunked encoding, e.g. 300 bytes gives "12c".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

// ssl stays null on plain HTTP; serve() creates and frees it.
struct LoopbackHttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
};

std::unique_ptr<LoopbackHttpServer> LoopbackHttpServer::start(Scheme scheme) {
  // A client that goes away mid-body must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<LoopbackHttpServer> server(new LoopbackHttpServer());
  server->scheme_ = scheme;

  if (scheme == Scheme::Https) {
    const Certificate& cert = certificate();
    if (!cert.made) {
      ADD_FAILURE() << "openssl could not make a test certificate";
      return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, cert.cert().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert.key().c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      ADD_FAILURE() << "TLS set-up failed";
      return nullptr;
    }
    server->ssl_ctx_ = ctx;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << errno;
    return nullptr;
  }
  server->listen_fd_ = fd;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "bind/listen: " << errno;
    // Returning null destroys the server, whose destructor closes listen_fd_ and frees ssl_ctx_;
    // no acceptor has been started yet.
    return nullptr;
  }
  server->port_ = ntohs(addr.sin_port);
  // The thread holds a raw pointer to the server; the destructor joins it before any member goes
  // away.
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

// Order matters: stopping_ is set and open sockets shut down first so blocked workers return,
// waits are woken, and the listening socket is shut down so accept4 fails and the acceptor exits.
// Only then are workers joined, swapped out under the lock and joined without it, since each
// worker takes mu_ on its way out.
LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Connections blocked sending to a client that no longer reads.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::filesystem::path LoopbackHttpServer::certificate_file() { return certificate().cert(); }

void LoopbackHttpServer::route(const std::string& path, HttpRoute route) {
  std::lock_guard lock(mu_);
  // A later call for the same path replaces the route; connections already answering keep their
  // own copy.
  routes_[path] = std::move(route);
}

int LoopbackHttpServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = request_counts_.find(path);
  return it == request_counts_.end() ? 0 : it->second;
}

bool LoopbackHttpServer::wait_held(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // held_ counts every response that has reached its hold point, over all routes, and never
  // decreases, so count is a running total: after two held responses wait_held(2) returns true at
  // once.
  return cv_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void LoopbackHttpServer::release() {
  {
    std::lock_guard lock(mu_);
    // released_ is never reset, so any response that reaches its hold point later passes straight
    // through.
    released_ = true;
  }
  cv_.notify_all();
}

bool LoopbackHttpServer::pause_for(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns true when stopping_ became true, hence the negation: true
  // means the whole delay passed.
  return !cv_.wait_for(lock, delay, [&] { return stopping_; });
}

void LoopbackHttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and ECONNABORTED are passing errors; any other error, as after the destructor's
      // shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    // Checked under the lock the destructor takes, so no worker is added after the destructor has
    // swapped workers_ out.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool LoopbackHttpServer::send_all(Connection& c, std::string_view data) {
  while (!data.empty()) {
    ssize_t n;
    if (c.ssl != nullptr) {
      // SSL_write takes an int length, so one call sends at most 1 << 30 bytes (1 GiB); the loop
      // sends the rest.
      n = SSL_write(c.ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
    } else {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on the plain path; TLS writes go
      // through the socket with SIGPIPE ignored by start().
      n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LoopbackHttpServer::serve(int fd) {
  Connection c{fd, nullptr};
  bool ok = true;
  if (ssl_ctx_ != nullptr) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    // When the TLS handshake fails, ok is false: nothing is read or answered, but the SSL object
    // and socket are still cleaned up below.
    ok = c.ssl != nullptr && SSL_set_fd(c.ssl, fd) == 1 && SSL_accept(c.ssl) == 1;
  }

  std::string request;
  // Reads until the blank line ending the head, or until 65536 bytes are in; a head that hits the
  // cap without one is still answered, and no request body is read.
  while (ok && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    char buf[4096];
    ssize_t n;
    if (c.ssl != nullptr) {
      n = SSL_read(c.ssl, buf, sizeof buf);
    } else {
      n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) ok = false;
    else request.append(buf, static_cast<std::size_t>(n));
  }

  if (ok) {
    // "GET /path?query HTTP/1.1"
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    std::string target = request.substr(first_space + 1, second_space - first_space - 1);
    const std::string path = target.substr(0, target.find('?'));

    HttpRoute route;
    {
      std::lock_guard lock(mu_);
      // Every request is counted, whether or not a route matches.
      ++request_counts_[path];
      const auto it = routes_.find(path);
      if (it != routes_.end()) {
        // The route is copied under the lock, so a route() call during the response does not
        // change it.
        route = it->second;
      } else {
        route.status = 404;
        route.body = "not found";
      }
    }

    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + std::string(reason_phrase(route.status)) +
                       "\r\n";
    for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
    if (route.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!route.omit_length) {
      head += "Content-Length: " + std::to_string(route.content_length.value_or(route.body.size())) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    ok = send_all(c, head);

    // piece_bytes 0 sends the whole body as one piece.
    const std::size_t piece = route.piece_bytes == 0 ? std::max<std::size_t>(route.body.size(), 1) : route.piece_bytes;
    std::size_t sent = 0;
    bool held = false;
    while (ok && sent < route.body.size()) {
      // The delay comes before every piece except the first, and ends the body early once the
      // server is stopping.
      if (sent > 0 && route.piece_delay.count() > 0 && !pause_for(route.piece_delay)) break;
      std::size_t n = std::min(piece, route.body.size() - sent);
      if (route.hold_after && !held) {
        if (sent == *route.hold_after) {
          held = true;
          std::unique_lock lock(mu_);
          ++held_;
          cv_.notify_all();
          // The count and notify let wait_held see this hold; the worker then waits for release()
          // or shutdown, still holding the lock only while waiting.
          cv_.wait(lock, [&] { return released_ || stopping_; });
          if (stopping_) break;
        } else {
          // Pieces are cut short so that one ends exactly at the hold point: pieces of 10 with
          // hold_after 25 send 10, 10 and 5, then hold. A hold_after at or beyond the body's size
          // is never reached.
          n = std::min(n, *route.hold_after - sent);
        }
      }
      const std::string_view part(route.body.data() + sent, n);
      ok = route.chunked ? send_all(c, hex(n) + "\r\n") && send_all(c, part) && send_all(c, "\r\n")
                         : send_all(c, part);
      sent += n;
    }
    // With cut_chunked the terminating zero chunk is left out, so the client sees the connection
    // close mid-body.
    if (ok && route.chunked && !route.cut_chunked) send_all(c, "0\r\n\r\n");
  }

  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  {
    std::lock_guard lock(mu_);
    // Erased and closed under mu_, so the destructor never shuts down a descriptor number that has
    // been closed and reused.
    open_fds_.erase(fd);
    ::close(fd);
  }
}

}  // namespace vesk::testing
