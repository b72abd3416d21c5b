// The local HTTP service: its shared state, its routes and the server loop.
//
// State is created once, before any request thread exists: the token is
// written in the constructor and only read afterwards; `processor` is set by
// start-up before serve() starts and only read afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/file_store.h"
#include "service/http_types.h"
#include "service/job_registry.h"

namespace quorlen {
class Quorlen;
}

namespace quorlen::service {

// How long a client may take over one request's header block, counted from
// the connection's start or, on a connection kept alive, from the end of
// the previous answer. A local client sends its headers at once.
constexpr std::chrono::seconds REQUEST_HEADERS_TIMEOUT{30};
// How long a request body may go without a byte arriving. Only silence
// counts: a large upload may take as long as it needs.
constexpr std::chrono::seconds BODY_IDLE_TIMEOUT{30};
// How many bytes of a body must arrive in each BODY_IDLE_TIMEOUT that the
// server spends waiting for it (about 2 KiB/s; a page's upload over the
// loopback brings megabytes in a millisecond): a client that sends a byte
// just before every idle limit is cut off after one such window. The time
// the server takes over what it has read does not count.
constexpr std::size_t MIN_BODY_BYTES_PER_WINDOW = 64 << 10;
// How many bytes one request's line and header block may take: the HTTP
// library keeps every header line it reads. A larger block is refused and
// its connection closed.
constexpr std::size_t MAX_REQUEST_HEADER_BYTES = 64 << 10;
// How many connections are served at once, each on a thread of its own.
// The page holds a handful (a browser opens at most six to one host); a
// connection beyond the bound is answered 503 and closed at once, before
// it takes a thread, so that a client opening connections by the hundred
// cannot exhaust the process's threads or memory.
constexpr std::size_t MAX_CONNECTIONS = 256;

struct ConnectionLimits {
  std::chrono::milliseconds request_headers = REQUEST_HEADERS_TIMEOUT;
  std::chrono::milliseconds body_idle = BODY_IDLE_TIMEOUT;
  std::size_t body_min_bytes = MIN_BODY_BYTES_PER_WINDOW;  // in each body_idle of waiting
  std::size_t connections = MAX_CONNECTIONS;               // served at once
};

class Service {
 public:
  Service();  // makes APP_TOKEN and the route table; nothing listens yet

  // 43 characters: 32 bytes of the OS's secure random source, URL-safe Base64
  // without padding. Never printed or stored.
  const std::string APP_TOKEN;
  std::shared_ptr<const Quorlen> processor;  // set once by start-up
  JobRegistry jobs;
  FileStore files;  // uploads kept for later requests (POST /api/files)

  // Locates the directory of the page (web/), asked at every page request;
  // an empty answer, or none set, fails the request. Set once before
  // serve(): the shell gives its runtime location, tests a folder of their
  // own.
  std::function<std::string()> web_dir;

  // Read limits of every connection (set before serve(); tests shorten them).
  ConnectionLimits connection_limits;
  // Bytes of files one form may upload, all its files together (set before
  // serve(); tests lower it).
  std::uint64_t max_upload_bytes = MAX_UPLOAD_BYTES;

  const std::vector<Route>& routes() const { return routes_; }
  // Appends a route after the table's own (before serve() only).
  void add_route(Route route) { routes_.push_back(std::move(route)); }

  // Serves on host:port until the process ends (or stop()). Each request runs
  // on a thread of its own. Returns false if the port cannot be bound.
  // `on_bound`, when given, learns whether the bind succeeded before any
  // request is accepted. The port is bound exclusively: a port another
  // process listens on is refused, never shared.
  bool serve(const std::string& host, int port, const std::function<void(bool bound)>& on_bound = {});
  void stop();

 private:
  Response index() const;  // GET /: the page with the token written in

  std::vector<Route> routes_;
  std::shared_ptr<void> server_;  // the HTTP library's server, owned here
};

}  // namespace quorlen::service
