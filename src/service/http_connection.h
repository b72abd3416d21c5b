// The HTTP adapter's connection layer (with http_server.cpp and
// http_body.cpp, the only files that include the HTTP library): a thread
// for every connection, each connection read through a ConnectionSocket
// under the read limits of ConnectionLimits, and the state of the body of
// the request being served. Private to the adapter.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "service/service.h"

namespace quorlen::service::http {

// Set while a connection is handed to the server to be refused rather than
// served (see ThreadPerConnection): LimitedServer then answers it 503 and
// closes it on the accepting thread.
extern thread_local bool refusing_connection;

// Runs every connection on a thread of its own, so a long request never
// holds up another (the library's default is a small fixed pool), up to
// `max_active` at once. A connection beyond that, or one for which no
// thread can be made, is refused on the accepting thread: it never waits
// for a thread and holds none. shutdown() waits until every running
// connection has ended.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::size_t max_active) : max_active_(max_active) {}
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (active_ < max_active_) {
        ++active_;
        try {
          std::thread([this, fn] {
            fn();
            std::lock_guard<std::mutex> lock(mutex_);
            if (--active_ == 0) idle_.notify_all();
          }).detach();
          return;
        } catch (const std::system_error&) {
          --active_;  // no thread to be had: refused like one over the bound
        }
      }
    }
    refusing_connection = true;
    fn();
    refusing_connection = false;
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  const std::size_t max_active_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;  // guarded by mutex_
};

// How a request's body is delimited and how much of it has been read. Made
// by LimitedServer for each request once its headers are read, counted by
// LimitedStream and read by the routing code (http_server.cpp), which
// reaches the state of the request it serves through `current_body`: a
// connection is served on one thread from its first byte to its close.
struct BodyState {
  enum class Framing {
    UNKNOWN,  // headers not read, or they do not say where the body ends
    NONE,     // no body (no Content-Length and no Transfer-Encoding, or a length of 0)
    LENGTH,   // `length` bytes
    CHUNKED,
  };
  Framing framing = Framing::UNKNOWN;
  std::uint64_t length = 0;
  // When the framing headers cannot be followed: the answer, before any
  // byte of the body is read.
  int refusal_status = 0;
  std::string refusal;

  std::uint64_t read = 0;  // bytes of the body read from the connection
  std::uint64_t kept = 0;  // of those, bytes a route's reader was handed as content
  // Reads fail once more than this has been read and not kept: the
  // library keeps a form's part headers, and a chunk line, whole before
  // it judges them.
  std::uint64_t unkept_limit = std::numeric_limits<std::uint64_t>::max();
  bool over_unkept_limit = false;  // a read failed on unkept_limit
  bool stalled = false;            // a read failed after the body idle limit
  bool too_slow = false;           // a read failed on the body's minimum rate
  bool ended = false;              // the connection ended inside the body
  bool chunks_done = false;        // CHUNKED: read to its last chunk

  // Nothing of the body is left unread on the connection: the next
  // request may follow on it.
  bool complete() const {
    switch (framing) {
      case Framing::NONE:
        return true;
      case Framing::LENGTH:
        return read == length;
      case Framing::CHUNKED:
        return chunks_done;
      case Framing::UNKNOWN:
        break;
    }
    return false;
  }
};

// The body state of the request that this thread serves; null outside the
// serving of a request.
extern thread_local BodyState* current_body;

// The library's server with each connection read through a ConnectionSocket.
// The library reads a request with a timeout per read only, so a client
// that sends a byte now and then would hold its connection for good.
// process_and_close_socket() is the library's hook for serving one accepted
// connection (its TLS server overrides it the same way); this one keeps the
// library's keep-alive rules (at most keep_alive_max_count_ requests, each
// awaited for keep_alive_timeout_sec_, none once the server stops), ends a
// connection whose request left body bytes unread (they are no request of
// their own), and lets process_request() do all the HTTP.
class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(ConnectionLimits limits) : limits_(limits) {
    new_task_queue = [max = limits.connections] { return new ThreadPerConnection(max); };
  }

  // The library listens with a backlog of 5: a burst of more connections
  // than that overflows the kernel's queue, and the ones dropped wait for
  // the client's SYN retries (1 s, then 3 s). Linux takes listen(2) on a
  // listening socket as a new backlog; on failure the old one stays.
  void widen_backlog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
  }

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
};

}  // namespace quorlen::service::http
