// One accepted connection of the service, read and written under time
// limits. The HTTP layer reads requests through it (the request line and
// headers byte by byte, served from a small buffer) and sees a failed read
// when a limit has passed.
//
// Three limits apply to reads. A request's header block must be complete
// within `header_limit` of begin_request(): that bounds a client that
// trickles header lines, however often it sends. After headers_read() a
// read fails when no byte has arrived for `body_idle`, or when fewer than
// `body_min_bytes` arrived while the server waited `body_idle` in all for
// the body (the waits are counted in windows of that length, from the end
// of the headers): a large body may take as long as it needs while its
// bytes keep coming at a rate no real client falls below, and a client
// that sends a byte just before each idle limit is still cut off. Only
// time spent waiting for the client counts, never time the server takes
// over what it has read. Once the header limit has passed the connection
// is finished: every later read and write fails at once, so such a client
// gets no answer.
//
// A header block is also bounded in size: reads fail once
// `header_bytes_limit` bytes of it have been read (the HTTP layer keeps
// every header line it reads, and a line in whole before it judges its
// length). The connection can still be written then.
//
// Owns the descriptor: the destructor shuts the connection down both ways
// and closes it. Used by the one thread that serves the connection.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace quorlen::service {

class ConnectionSocket {
 public:
  ConnectionSocket(int fd, std::chrono::milliseconds header_limit, std::size_t header_bytes_limit,
                   std::chrono::milliseconds body_idle, std::size_t body_min_bytes,
                   std::chrono::milliseconds write_timeout);
  ~ConnectionSocket();
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  // A request begins: its header block's clock starts now (at the
  // connection's start, and after each answer on a connection kept alive).
  void begin_request();
  // The request's header block is complete; from now on only silences of
  // more than the body limit fail a read.
  void headers_read();
  // True once the header limit has passed.
  bool timed_out() const { return timed_out_; }
  // True when a read of the current request's body failed because nothing
  // had arrived for the body limit.
  bool body_stalled() const { return body_stalled_; }
  // True when a read of the current request's body failed because fewer
  // than the body's minimum bytes came in a window of waiting.
  bool body_too_slow() const { return body_too_slow_; }

  // Waits at most `idle` (and never past the header limit) until the next
  // request's first byte, or the end of the stream, can be read. False when
  // neither came in time or the connection failed.
  bool wait_for_request(std::chrono::milliseconds idle);

  // Like recv(2): bytes read (at most `size`), 0 at the end of the stream,
  // -1 on an error or a passed limit.
  ssize_t read(char* out, std::size_t size);
  // Like send(2), without SIGPIPE: bytes written, or -1 on an error, a
  // connection that takes nothing for the write timeout, or a passed header
  // limit.
  ssize_t write(const char* data, std::size_t size);
  // A read would not wait for the limit to pass / a write could start now
  // (within the write timeout).
  bool readable();
  bool writable() const;

  // Ends this side's sending and discards what the client still sends
  // until it closes its side or `limit` has passed: an answer written
  // before a body that was never read then reaches the client whole,
  // instead of being cut by the reset that closing over unread bytes
  // sends. Does nothing once the header limit has passed.
  void linger(std::chrono::milliseconds limit);

  int fd() const { return fd_; }
  // Numeric address and port of the other end / of this end; left as they
  // are when the socket cannot tell.
  void peer_address(std::string& ip, int& port) const;
  void local_address(std::string& ip, int& port) const;

 private:
  // How long a read may wait now, in ms for poll(2); sets timed_out_ when
  // the header block's time is up.
  int read_wait_ms();
  // readable() for a body: waits under the idle and the rate limits.
  bool body_readable();
  // read() without the header block's size limit.
  ssize_t receive(char* out, std::size_t size);
  // poll(2) for `events`, retried on EINTR; true when ready.
  bool wait_for(short events, int timeout_ms) const;

  const int fd_;
  const std::chrono::milliseconds header_limit_, body_idle_, write_timeout_;
  const std::size_t header_bytes_limit_, body_min_bytes_;
  std::chrono::steady_clock::time_point headers_due_;
  std::size_t header_bytes_ = 0;  // of the current header block, given to the caller
  bool reading_headers_ = true;
  bool timed_out_ = false;
  bool body_stalled_ = false;
  bool body_too_slow_ = false;
  // The current window of waiting for the body: how long the server has
  // waited in it, and the body bytes given to the caller since it began.
  std::chrono::steady_clock::duration window_waited_{};
  std::size_t window_bytes_ = 0;
  std::array<char, 4096> buffer_{};
  std::size_t buffered_from_ = 0, buffered_to_ = 0;  // the unread bytes of buffer_
};

}  // namespace quorlen::service
