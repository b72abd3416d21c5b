/*
 * Serves one connection by polling the descriptor before each receive or send, so that a limit can
 * end the wait. A request moves through two phases: begin_request() starts the header deadline,
 * and headers_read() switches to the idle and rate limits of the body. read() does the byte
 * accounting of the current phase, while receive() hands out buffered bytes first and goes to the
 * socket only when none are left. The two waiting functions follow the same order, since poll(2)
 * cannot see bytes already taken from the socket.
 */
#include "service/connection_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorlen::service {

namespace {

using Clock = std::chrono::steady_clock;

// Poll takes a negative timeout as "wait forever", so a limit already passed becomes 0; the cap of
// one day, 86,400,000 ms, fits an int.
int poll_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, 24 * 3600 * 1000));
}

// Both results are assigned only at the end, so another address family or a failed conversion
// leaves the caller's values as they were.
void numeric_address(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  int p = 0;
  if (addr.ss_family == AF_INET)
    p = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  else if (addr.ss_family == AF_INET6)
    p = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  else
    return;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return;
  ip = host;
  port = p;
}

}  // namespace

ConnectionSocket::ConnectionSocket(int fd, std::chrono::milliseconds header_limit, std::size_t header_bytes_limit,
                                   std::chrono::milliseconds body_idle, std::size_t body_min_bytes,
                                   std::chrono::milliseconds write_timeout)
    : fd_(fd),
      header_limit_(header_limit),
      body_idle_(body_idle),
      write_timeout_(write_timeout),
      header_bytes_limit_(header_bytes_limit),
      body_min_bytes_(body_min_bytes) {
  begin_request();
}

ConnectionSocket::~ConnectionSocket() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

// Leaves timed_out_ alone, because a passed header limit is final for the connection. The buffer
// is kept too: it may already hold the first bytes of the next request, sent right behind the
// previous one.
void ConnectionSocket::begin_request() {
  reading_headers_ = true;
  header_bytes_ = 0;
  body_stalled_ = false;
  body_too_slow_ = false;
  headers_due_ = Clock::now() + header_limit_;
}

void ConnectionSocket::headers_read() {
  reading_headers_ = false;
  window_waited_ = {};
  window_bytes_ = 0;
}

int ConnectionSocket::read_wait_ms() {
  if (timed_out_) return -1;
  if (!reading_headers_) return poll_ms(body_idle_);
  // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as run out.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(headers_due_ - Clock::now());
  if (left.count() <= 0) {
    timed_out_ = true;
    return -1;
  }
  return poll_ms(left);
}

bool ConnectionSocket::wait_for(short events, int timeout_ms) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    // A hang-up or socket error also makes poll return a positive count; the receive or send that
    // follows then reports it.
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool ConnectionSocket::wait_for_request(std::chrono::milliseconds idle) {
  if (buffered_from_ < buffered_to_) return true;
  const int limit = read_wait_ms();
  if (limit < 0) return false;
  if (wait_for(POLLIN, std::min(limit, poll_ms(idle)))) return true;
  read_wait_ms();  // notes a header limit that ran out while waiting
  return false;
}

bool ConnectionSocket::readable() {
  if (buffered_from_ < buffered_to_) return true;
  if (!reading_headers_) return body_readable();
  const int limit = read_wait_ms();
  if (limit < 0) return false;
  if (wait_for(POLLIN, limit)) return true;
  read_wait_ms();
  return false;
}

bool ConnectionSocket::body_readable() {
  if (timed_out_) return false;
  const auto start = Clock::now();
  for (;;) {
    // Waits until the idle limit of this wait or the end of the window,
    // whichever comes first.
    const auto before = Clock::now();
    // With a limit of 30 s and 20 s already waited in this window by earlier reads, this wait
    // lasts at most 10 s, after which the rate is judged.
    const auto wait = std::min(body_idle_ - (before - start), body_idle_ - window_waited_);
    const bool ready =
        wait.count() > 0 && wait_for(POLLIN, poll_ms(std::chrono::ceil<std::chrono::milliseconds>(wait)));
    const auto after = Clock::now();
    window_waited_ += after - before;
    // Tested before the rate, so a wait that was silent for the whole idle limit is reported as a
    // stall and not as a slow body.
    if (!ready && after - start >= body_idle_) {
      body_stalled_ = true;
      return false;
    }
    // A full window with enough bytes starts a new one and the wait goes on. With too few, the
    // window is left full, so a later attempt to wait fails at once as well.
    if (window_waited_ >= body_idle_) {
      if (window_bytes_ < body_min_bytes_) {
        body_too_slow_ = true;
        return false;
      }
      window_waited_ = {};
      window_bytes_ = 0;
    }
    if (ready) return true;
  }
}

ssize_t ConnectionSocket::read(char* out, std::size_t size) {
  if (size == 0) return 0;
  if (reading_headers_) {
    // Fails without setting timed_out_, which is why an answer can still be written after an
    // oversized header block.
    if (header_bytes_ >= header_bytes_limit_) return -1;
    size = std::min(size, header_bytes_limit_ - header_bytes_);
  }
  const ssize_t n = receive(out, size);
  // Counts what the caller was given, not what was received: body bytes that arrived in the buffer
  // along with the headers count towards the body once they are read.
  if (n > 0) (reading_headers_ ? header_bytes_ : window_bytes_) += static_cast<std::size_t>(n);
  return n;
}

ssize_t ConnectionSocket::receive(char* out, std::size_t size) {
  if (buffered_from_ < buffered_to_) {
    const std::size_t n = std::min(size, buffered_to_ - buffered_from_);
    std::memcpy(out, buffer_.data() + buffered_from_, n);
    buffered_from_ += n;
    return static_cast<ssize_t>(n);
  }
  if (!readable()) return -1;
  // Small reads (a request's lines, byte by byte) go through the buffer;
  // large ones (a body's blocks) straight to the caller.
  const bool through_buffer = size < buffer_.size();
  char* into = through_buffer ? buffer_.data() : out;
  const std::size_t room = through_buffer ? buffer_.size() : size;
  ssize_t n;
  do {
    n = ::recv(fd_, into, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || !through_buffer) return n;
  // If 500 bytes arrive for a read of 1, the caller gets the first and positions 1 to 500 of the
  // buffer stay for the next reads.
  const std::size_t given = std::min(size, static_cast<std::size_t>(n));
  std::memcpy(out, buffer_.data(), given);
  buffered_from_ = given;
  buffered_to_ = static_cast<std::size_t>(n);
  return static_cast<ssize_t>(given);
}

bool ConnectionSocket::writable() const { return !timed_out_ && wait_for(POLLOUT, poll_ms(write_timeout_)); }

ssize_t ConnectionSocket::write(const char* data, std::size_t size) {
  if (!writable()) return -1;
  ssize_t n;
  do {
    n = ::send(fd_, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionSocket::linger(std::chrono::milliseconds limit) {
  if (timed_out_) return;
  ::shutdown(fd_, SHUT_WR);
  const auto until = Clock::now() + limit;
  std::array<char, 16384> scratch;
  for (;;) {
    // Recomputed on each round, so a client that keeps sending cannot stretch the total beyond
    // `limit`.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || !wait_for(POLLIN, poll_ms(left))) return;
    const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void ConnectionSocket::peer_address(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) numeric_address(addr, len, ip, port);
}

void ConnectionSocket::local_address(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) numeric_address(addr, len, ip, port);
}

}  // namespace quorlen::service
