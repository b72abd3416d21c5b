// Serving one connection: reading requests through a ConnectionSocket and
// counting the reads of each request's body.
#include "service/http_connection.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "service/connection_socket.h"

namespace quorlen::service::http {

thread_local BodyState* current_body = nullptr;
thread_local bool refusing_connection = false;

namespace {

// The body framing that `req`'s headers announce. A duplicated header
// leaves it UNKNOWN (the routing answers for the duplicate).
BodyState body_state(const httplib::Request& req) {
  BodyState b;
  if (req.get_header_value_count("Content-Length") > 1 || req.get_header_value_count("Transfer-Encoding") > 1) return b;
  const bool has_length = req.has_header("Content-Length");
  auto refuse = [&b](int status, std::string why) {
    b.refusal_status = status;
    b.refusal = std::move(why);
    return b;
  };
  if (req.has_header("Transfer-Encoding")) {
    // Both would let a sender and this server disagree on where the body ends.
    if (has_length) return refuse(400, "A request may not have both Content-Length and Transfer-Encoding headers");
    if (::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0)
      return refuse(501, "Unsupported Transfer-Encoding: only chunked is accepted");
    b.framing = BodyState::Framing::CHUNKED;
    return b;
  }
  if (has_length) {
    const std::string text = req.get_header_value("Content-Length");
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, b.length);
    if (text.empty() || error != std::errc() || at != end) return refuse(400, "Invalid Content-Length header");
    b.framing = b.length == 0 ? BodyState::Framing::NONE : BodyState::Framing::LENGTH;
    return b;
  }
  b.framing = BodyState::Framing::NONE;  // a request without either has no body
  return b;
}

// The library's Stream over a ConnectionSocket. Counts the reads of a
// request's body into the BodyState given by count_body().
class LimitedStream : public httplib::Stream {
 public:
  explicit LimitedStream(ConnectionSocket& socket) : socket_(socket) {}
  // From now on reads are of the body that `body` describes (null: of a
  // request line and headers).
  void count_body(BodyState* body) { body_ = body; }

  bool is_readable() const override { return socket_.readable(); }
  bool is_writable() const override { return socket_.writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (!body_) return socket_.read(ptr, size);
    if (body_->read - std::min(body_->kept, body_->read) > body_->unkept_limit) {
      body_->over_unkept_limit = true;
      return -1;
    }
    const ssize_t n = socket_.read(ptr, size);
    if (n > 0) body_->read += static_cast<std::uint64_t>(n);
    if (n == 0) body_->ended = true;
    if (n < 0 && socket_.body_stalled()) body_->stalled = true;
    if (n < 0 && socket_.body_too_slow()) body_->too_slow = true;
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override { return socket_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_.peer_address(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_.local_address(ip, port); }
  socket_t socket() const override { return socket_.fd(); }

 private:
  ConnectionSocket& socket_;
  BodyState* body_ = nullptr;
};

// How long a connection that is closed over an unread body takes in what
// the client still sends, so that the answer written before reaches it.
constexpr std::chrono::milliseconds UNREAD_BODY_LINGER{1000};

}  // namespace

namespace {

// The answer to a connection beyond the bound: written without waiting
// (a few bytes fit any socket's buffer), then the connection is closed.
void refuse_connection(socket_t sock, std::size_t bound) {
  const std::string body =
      R"({"error":"Too many connections at once: at most )" + std::to_string(bound) + R"( are served"})";
  const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  [[maybe_unused]] const ssize_t sent = ::send(sock, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

bool LimitedServer::process_and_close_socket(socket_t sock) {
  if (refusing_connection) {
    refuse_connection(sock, limits_.connections);
    return false;
  }
  ConnectionSocket socket(sock, limits_.request_headers, MAX_REQUEST_HEADER_BYTES, limits_.body_idle,
                          limits_.body_min_bytes,
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::seconds(write_timeout_sec_) +
                              std::chrono::microseconds(write_timeout_usec_)));
  LimitedStream stream(socket);
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    socket.begin_request();
    if (!socket.wait_for_request(std::chrono::seconds(keep_alive_timeout_sec_))) break;
    BodyState body;
    const auto headers_read = [&](httplib::Request& req) {
      socket.headers_read();
      body = body_state(req);
      stream.count_body(&body);
    };
    current_body = &body;
    bool closed = false;
    served = process_request(stream, left == 1, closed, headers_read);
    current_body = nullptr;
    stream.count_body(nullptr);
    if (!body.complete()) {
      if (served) socket.linger(UNREAD_BODY_LINGER);
      break;
    }
    if (!served || closed || socket.timed_out()) break;
  }
  return served;
}  // the socket's destructor shuts the connection down and closes it

}  // namespace quorlen::service::http
