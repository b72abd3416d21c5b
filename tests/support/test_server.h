// Starts the real service on a free loopback port for a test and stops it
// when the fixture goes out of scope (also when an assertion fails).
// Header-only: for targets that link the service and cpp-httplib.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/quorlen.h"
#include "service/service.h"
#include "support/eventually.h"
#include "support/locations.h"

namespace quorlen::testing {

// A port the kernel reports free at this moment (bind to port 0).
inline int pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a test port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether `entries` (names in `dir`) are what a finished job leaves until
// its result is collected: one directory, holding one file.
inline bool one_waiting_result(const std::filesystem::path& dir, const std::vector<std::string>& entries) {
  if (entries.size() != 1 || !std::filesystem::is_directory(dir / entries[0])) return false;
  const std::filesystem::directory_iterator files(dir / entries[0]);
  return std::distance(files, std::filesystem::directory_iterator()) == 1;
}

// A connected TCP socket to 127.0.0.1:port for sending exact bytes; closed
// when it goes out of scope.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to the test server");
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server has closed the connection.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything the server sends until it closes the connection, or until
  // `timeout_s` passes without a byte; `closed` tells which.
  std::string read_all(double timeout_s, bool* closed = nullptr) {
    std::string out;
    timeval tv{static_cast<time_t>(timeout_s),
               static_cast<suseconds_t>((timeout_s - static_cast<time_t>(timeout_s)) * 1e6)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }

 private:
  int fd_ = -1;
};

class TestServer {
 public:
  // `engine` may be null for tests that need no engine. `web_dir` overrides
  // the page directory (empty: the source tree's web/). `prepare`, when
  // given, is called with the service before it starts serving (to add
  // routes, say).
  explicit TestServer(std::shared_ptr<const Quorlen> engine = nullptr, std::string web_dir = "",
                      const std::function<void(quorlen::service::Service&)>& prepare = {}) {
    service.processor = std::move(engine);
    if (web_dir.empty()) web_dir = quorlen::testing::source_dir() + "/web";
    service.web_dir = [web_dir] { return web_dir; };
    if (prepare) prepare(service);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = pick_free_port();
      thread_ = std::thread([this] { service.serve("127.0.0.1", port); });
      if (wait_ready()) return;
      service.stop();
      thread_.join();
    }
    throw std::runtime_error("test server did not start");
  }
  ~TestServer() {
    service.stop();
    if (thread_.joinable()) thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // A client with the token header set on every request.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_default_headers({{"X-App-Token", service.APP_TOKEN}});
    c->set_read_timeout(600, 0);
    c->set_write_timeout(600, 0);
    return c;
  }
  // A client without the token.
  std::unique_ptr<httplib::Client> bare_client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_read_timeout(60, 0);
    return c;
  }

  quorlen::service::Service service;
  int port = 0;

 private:
  bool wait_ready() {
    for (int i = 0; i < 100; ++i) {
      httplib::Client c("127.0.0.1", port);
      c.set_connection_timeout(0, 200000);
      if (auto res = c.Get("/api/jobs/none/status")) return true;  // any answer means it listens
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::thread thread_;
};

}  // namespace quorlen::testing
