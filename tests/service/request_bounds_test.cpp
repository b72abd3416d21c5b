// What the service reads of a request, over real sockets: a body that no
// route reads, or that is beyond its route's bound, is refused before it is
// read and its connection closed, with the server's memory unmoved; small
// bodies are read whole and keep their connection; a burst of connections
// is taken at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"
#include "support/text_fields.h"

using namespace std::chrono_literals;
using quorlen::testing::proc_status_kb;
using quorlen::testing::reset_peak_rss;
using quorlen::testing::TestServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr const char* BOUNDARY = "quorlen-bounds-boundary";

// How much this process's peak resident memory rose over what it held at
// the start, in bytes: the kernel's own peak (VmHWM), started afresh.
class ResidentGrowth {
 public:
  ResidentGrowth() {
    reset_peak_rss();
    start_kb_ = proc_status_kb("VmHWM");
  }
  std::uint64_t finish() const {
    const long peak_kb = proc_status_kb("VmHWM");
    return peak_kb > start_kb_ ? static_cast<std::uint64_t>(peak_kb - start_kb_) * 1024 : 0;
  }

 private:
  long start_kb_ = 0;
};

// One answer as far as it came.
struct Answer {
  std::string text;               // status line, headers and body
  std::uint64_t sent_before = 0;  // request bytes sent after the head when the answer began
  bool answered = false;          // its first byte came
  bool closed = false;            // the server closed the connection after it

  int status() const { return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : 0; }
};

// A non-blocking connection that sends a request head and then a body of
// any length while it watches for the answer.
class StreamingClient {
 public:
  explicit StreamingClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0) throw std::runtime_error("no socket");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
      throw std::runtime_error("cannot connect to the test server");
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 5000);
  }
  ~StreamingClient() { ::close(fd_); }
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  // Sends `head`, then the pieces `piece(0)`, `piece(1)`, … (`pause` apart)
  // until the answer begins, `max_bytes` have gone or `give_up` has passed;
  // then reads the answer: until the server closes the connection, or until
  // its announced body is in when `to_close` is false, for at most 5 s.
  Answer exchange(const std::string& head, const std::function<void(std::size_t, std::string&)>& piece,
                  std::uint64_t max_bytes, std::chrono::milliseconds pause = 0ms,
                  std::chrono::milliseconds give_up = 20s, bool to_close = true) {
    Answer a;
    if (!send_all(head)) return a;
    std::string buffer;
    std::size_t at = 0, index = 0;
    const auto deadline = Clock::now() + give_up;
    while (a.sent_before < max_bytes && Clock::now() < deadline) {
      if (receive(a, 0)) break;
      if (a.closed) return a;
      if (at == buffer.size()) {
        if (pause > 0ms && index > 0) std::this_thread::sleep_for(pause);
        piece(index++, buffer);
        at = 0;
        if (buffer.empty()) break;
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - at, max_bytes - a.sent_before));
      const ssize_t sent = ::send(fd_, buffer.data() + at, n, MSG_NOSIGNAL);
      if (sent > 0) {
        at += static_cast<std::size_t>(sent);
        a.sent_before += static_cast<std::uint64_t>(sent);
      } else if (errno == EAGAIN) {
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        break;  // the server has closed its end: its answer may be waiting
      }
    }
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until && !a.closed && !(a.answered && !to_close && whole(a.text))) receive(a, 50);
    return a;
  }

  // Sends `bytes`, ends this side's sending, and reads the answer.
  Answer send_and_end(const std::string& bytes) {
    if (!send_all(bytes)) return {};
    ::shutdown(fd_, SHUT_WR);
    return exchange(
        "", [](std::size_t, std::string& out) { out.clear(); }, 0);
  }
  // Sends one request and reads its whole answer, leaving the connection open.
  Answer request(const std::string& bytes) {
    return exchange(
        bytes, [](std::size_t, std::string& out) { out.clear(); }, 0, 0ms, 20s, false);
  }

 private:
  bool send_all(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return false;
      }
    }
    return true;
  }
  // Takes what has come within `wait_ms`; true when some of the answer came.
  bool receive(Answer& a, int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char chunk[65536];
    bool got = false;
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        a.text.append(chunk, static_cast<std::size_t>(n));
        a.answered = got = true;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) a.closed = true;
      return got;
    }
  }
  // The answer's head and its announced body are in.
  static bool whole(const std::string& text) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const std::size_t at = text.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoull(text.substr(at + 16));
    return text.size() >= end + 4 + length;
  }

  int fd_ = -1;
};

std::string form_type() { return std::string("Content-Type: multipart/form-data; boundary=") + BOUNDARY + "\r\n"; }

// Pieces of a body.
auto filler(std::size_t size, char c) {
  return [size, c](std::size_t, std::string& out) { out.assign(size, c); };
}
auto chunks_of(std::size_t size) {  // chunked transfer coding, without end
  return [size](std::size_t, std::string& out) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    out.assign(line);
    out.append(size, 'c');
    out += "\r\n";
  };
}
// A form whose first part ends in a boundary followed by neither "--" nor
// a line end: the form parser waits for more, holding all that follows.
auto form_stuck_after_a_part() {
  return [](std::size_t index, std::string& out) {
    if (index == 0) {
      out = std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"start_ms\"\r\n\r\n1\r\n--" +
            BOUNDARY + "xx";
    } else {
      out.assign(MiB, 'x');
    }
  };
}
// A form of endless text fields of a megabyte each, every one of its own name.
auto text_fields() {
  return [](std::size_t index, std::string& out) {
    out = std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(index) +
          "\"\r\n\r\n";
    out.append(MiB - out.size() - 2, 't');
    out += "\r\n";
  };
}

class RequestBounds : public ::testing::Test {
 protected:
  std::string head(const std::string& request_line, bool token, const std::string& headers) const {
    return request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port) + "\r\n" +
           (token ? "X-App-Token: " + server_.service.APP_TOKEN + "\r\n" : std::string()) + headers + "\r\n";
  }
  TestServer server_;
};

// Every body that no route reads, or that its route does not take, is
// answered from the headers: the answer comes while the client is still
// sending (the body is never read; a trickled one would take hours), the
// server's memory does not grow with the body, and the connection ends
// after the answer, since what follows it is no request.
TEST_F(RequestBounds, BodiesNoRouteTakesAreAnsweredUnreadAndTheirConnectionCloses) {
  constexpr std::uint64_t STREAMED = 512 * MiB;
  const std::string length = "Content-Length: " + std::to_string(STREAMED) + "\r\n";
  const std::string trickled_length = "Content-Length: " + std::to_string(2048 * MiB) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  using Piece = std::function<void(std::size_t, std::string&)>;
  const struct {
    const char* name;
    std::string head;
    Piece piece;
    bool trickled;  // 4 KiB every 10 ms, for at most 5 s; else as fast as the connection takes it
    int status;
    std::string error;  // a part of the answer's text, when it has one
  } cases[] = {
      {"unknown path", head("POST /api/nonexistent", true, length), filler(MiB, 'a'), false, 404, ""},
      {"unknown path, trickled", head("POST /api/nonexistent", true, trickled_length), filler(4096, 'a'), true, 404,
       ""},
      {"unknown path, chunked", head("POST /api/nonexistent", true, chunked), chunks_of(MiB), false, 404, ""},
      {"unknown path, another method", head("PUT /api/nonexistent", true, length), filler(MiB, 'a'), false, 404, ""},
      {"unknown path, asking to continue", head("POST /api/nonexistent", true, length + "Expect: 100-continue\r\n"),
       filler(MiB, 'a'), false, 404, ""},
      {"unknown path outside the api", head("POST /nonexistent", false, length), filler(MiB, 'a'), false, 404, ""},
      {"method no route has", head("PUT /api/files", true, length), filler(MiB, 'a'), false, 405, ""},
      {"a GET route posted to", head("POST /api/jobs/x/status", true, length), filler(MiB, 'a'), false, 405, ""},
      {"no token", head("POST /api/files", false, form_type() + length), filler(MiB, 'a'), false, 403, "Forbidden"},
      {"no token, asking to continue",
       head("POST /api/files", false, form_type() + length + "Expect: 100-continue\r\n"), filler(MiB, 'a'), false, 403,
       "Forbidden"},
      {"cancel", head("POST /api/jobs/x/cancel", true, length), filler(MiB, 'a'), false, 413, "at most 64 KiB"},
      {"cancel, trickled", head("POST /api/jobs/x/cancel", true, trickled_length), filler(4096, 'a'), true, 413,
       "at most 64 KiB"},
      {"cancel, chunked", head("POST /api/jobs/x/cancel", true, chunked), chunks_of(MiB), false, 413, "at most 64 KiB"},
      {"select-folder", head("POST /api/select-folder", true, "Content-Type: application/json\r\n" + length),
       filler(MiB, '{'), false, 413, "at most 64 KiB"},
      {"an upload route without a form",
       head("POST /api/files", true, "Content-Type: application/octet-stream\r\n" + length), filler(MiB, 'a'), false,
       413, "at most 64 KiB"},
      {"a form without a length", head("POST /api/files", true, form_type() + chunked), chunks_of(MiB), false, 411,
       "Content-Length"},
      {"a compressed form", head("POST /api/files", true, form_type() + "Content-Encoding: gzip\r\n" + length),
       filler(MiB, 'a'), false, 415, "Compressed"},
      {"a form the parser cannot follow", head("POST /api/trim-audio", true, form_type() + length),
       form_stuck_after_a_part(), false, 413, "at most 1 MiB of boundaries"},
      {"chunks that are no chunks", head("POST /api/jobs/x/cancel", true, chunked),
       [](std::size_t, std::string& out) { out = "zz\r\n"; }, false, 404, "Unknown job"},
      {"a chunk line without end", head("POST /api/jobs/x/cancel", true, chunked), filler(MiB, 'f'), false, 413,
       "at most 1 MiB of boundaries, part headers and chunk lines"},
      {"a form of endless text fields", head("POST /api/trim-audio", true, form_type() + length), text_fields(), false,
       413, "at most 1 MiB in all"},
      {"a body sent with a GET", head("GET /api/jobs/x/status", true, length), filler(MiB, 'a'), false, 404,
       "Unknown job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingClient client(server_.port);
    ResidentGrowth growth;
    const Answer a =
        c.trickled ? client.exchange(c.head, c.piece, STREAMED, 10ms, 5s) : client.exchange(c.head, c.piece, STREAMED);
    const std::uint64_t grew = growth.finish();
    if (!a.answered) {
      ADD_FAILURE() << "no answer after " << a.sent_before << " bytes";
      continue;
    }
    EXPECT_EQ(a.status(), c.status) << a.text.substr(0, 400);
    EXPECT_EQ(a.text.find("HTTP/1.1 100"), std::string::npos) << a.text.substr(0, 400);
    if (!c.error.empty()) {
      EXPECT_NE(a.text.find(c.error), std::string::npos) << a.text.substr(0, 400);
    }
    EXPECT_NE(a.text.find("Connection: close"), std::string::npos) << a.text.substr(0, 400);
    EXPECT_TRUE(a.closed);
    EXPECT_LT(a.sent_before, STREAMED / 8);
    EXPECT_LT(grew, 64 * MiB);
  }
  // The service answers as before.
  auto res = server_.client()->Get("/api/jobs/x/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// A request line or header block that never ends is cut at a fixed size:
// the HTTP library would keep all of it.
TEST_F(RequestBounds, EndlessHeadersAreCutAtTheirBound) {
  const struct {
    const char* name;
    std::string start;
  } cases[] = {
      {"header line",
       "GET /api/jobs/x/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port) + "\r\nX-Long: "},
      {"many header lines", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port) + "\r\n"},
      {"request line", "GET /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool lines = std::string(c.name) == "many header lines";
    StreamingClient client(server_.port);
    ResidentGrowth growth;
    const Answer a =
        client.exchange(c.start,
                        lines ? std::function<void(std::size_t, std::string&)>([](std::size_t i, std::string& out) {
                          out = "X-Line-" + std::to_string(i) + ": " + std::string(200, 'h') + "\r\n";
                        })
                              : filler(MiB, 'h'),
                        256 * MiB);
    const std::uint64_t grew = growth.finish();
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.text.find("HTTP/1.1 200"), std::string::npos) << a.text.substr(0, 200);
    EXPECT_LT(a.sent_before, 32 * MiB);
    EXPECT_LT(grew, 32 * MiB);
  }
  // Headers within the bound are read.
  StreamingClient client(server_.port);
  std::string many;
  for (int i = 0; i < 100; ++i) many += "X-Line-" + std::to_string(i) + ": " + std::string(200, 'h') + "\r\n";
  const Answer a = client.request(head("GET /api/jobs/x/status", true, many));
  EXPECT_EQ(a.status(), 404) << a.text;
}

// Bodies a route takes are read to their end, whatever their framing, and
// their connection then serves the next request. A POST without a length
// has no body: it is answered at once, not after waiting for one.
TEST_F(RequestBounds, SmallBodiesAreReadWholeAndKeepTheirConnection) {
  const std::string largest(quorlen::service::MAX_SMALL_BODY_BYTES, ' ');
  const std::string empty_form = std::string("--") + BOUNDARY + "--\r\n";  // what a browser sends for an empty form
  const std::string one_field = std::string("--") + BOUNDARY +
                                "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + BOUNDARY + "--\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no length", head("POST /api/select-folder", true, ""), 200},
      {"empty", head("POST /api/select-folder", true, "Content-Length: 0\r\n"), 200},
      {"json", head("POST /api/select-folder", true, "Content-Type: application/json\r\nContent-Length: 2\r\n") + "{}",
       200},
      {"the largest",
       head("POST /api/select-folder", true, "Content-Length: " + std::to_string(largest.size()) + "\r\n") + largest,
       200},
      {"chunked", head("POST /api/jobs/x/cancel", true, "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n",
       404},
      {"a form without parts", head("POST /api/files", true, form_type() + "Content-Length: 0\r\n"), 400},
      {"an empty form to a route that takes none",
       head("POST /api/jobs/x/cancel", true,
            form_type() + "Content-Length: " + std::to_string(empty_form.size()) + "\r\n") +
           empty_form,
       404},
      {"a form to a route that takes none",
       head("POST /api/select-folder", true,
            form_type() + "Content-Length: " + std::to_string(one_field.size()) + "\r\n") +
           one_field,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingClient client(server_.port);
    const Answer a = client.request(c.request);
    EXPECT_EQ(a.status(), c.status) << a.text;
    EXPECT_FALSE(a.closed);
    EXPECT_EQ(a.text.find("Connection: close"), std::string::npos) << a.text;
    const Answer next = client.request(head("GET /api/jobs/x/status", true, ""));
    EXPECT_EQ(next.status(), 404) << next.text;
  }
}

// Headers that do not say plainly where a body ends are refused before it
// is read.
TEST_F(RequestBounds, UnclearBodyFramingIsRefused) {
  const struct {
    const char* name;
    std::string headers;
    int status;
    std::string error;
  } cases[] = {
      {"length and chunks", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400,
       "both Content-Length and Transfer-Encoding"},
      {"unknown coding", "Transfer-Encoding: gzip\r\n", 501, "only chunked"},
      {"two codings", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400,
       "Duplicate Transfer-Encoding header"},
      {"length not a number", "Content-Length: 5x\r\n", 400, "Invalid Content-Length header"},
      {"negative length", "Content-Length: -5\r\n", 400, "Invalid Content-Length header"},
      {"length beyond 64 bits", "Content-Length: 99999999999999999999\r\n", 400, "Invalid Content-Length header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingClient client(server_.port);
    const Answer a = client.exchange(head("POST /api/select-folder", true, c.headers), filler(4096, 'a'), 64 * MiB);
    EXPECT_EQ(a.status(), c.status) << a.text;
    EXPECT_NE(a.text.find(c.error), std::string::npos) << a.text;
    EXPECT_TRUE(a.closed);
    EXPECT_LT(a.sent_before, 32 * MiB);
  }
}

// A body whose client stops sending before its announced end is answered
// for what it is, wherever it ends.
TEST_F(RequestBounds, BodyEndingEarlyIsAnswered400) {
  const std::string file_part = std::string("--") + BOUNDARY +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
                                std::string(100000, 'x');
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"in a file", head("POST /api/files", true, form_type() + "Content-Length: 1000000\r\n") + file_part},
      {"in a body that is no form", head("POST /api/select-folder", true, "Content-Length: 1000\r\n") + "{\"a\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingClient client(server_.port);
    const Answer a = client.send_and_end(c.request);
    EXPECT_EQ(a.status(), 400) << a.text;
    EXPECT_NE(a.text.find(R"({"error":"The request body ended before its announced end"})"), std::string::npos)
        << a.text;
    EXPECT_TRUE(a.closed);
  }
}

// The kernel queues a burst of connections at once: none of them waits for
// a retry of its connection request (1 s or more) because the listen queue
// was full.
TEST_F(RequestBounds, ABurstOfConnectionsIsTakenAtOnce) {
  constexpr int CONNECTIONS = 32;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> fds;
  std::vector<std::optional<double>> took(CONNECTIONS);
  const auto start = Clock::now();
  for (int i = 0; i < CONNECTIONS; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fds.push_back({fd, POLLOUT, 0});
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      took[i] = std::chrono::duration<double>(Clock::now() - start).count();
    } else {
      ASSERT_EQ(errno, EINPROGRESS);
    }
  }
  for (int open = CONNECTIONS; open > 0 && Clock::now() - start < 5s;) {
    ::poll(fds.data(), fds.size(), 50);
    open = 0;
    for (int i = 0; i < CONNECTIONS; ++i) {
      if (took[i]) continue;
      if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &len);
        EXPECT_EQ(error, 0);
        took[i] = std::chrono::duration<double>(Clock::now() - start).count();
        fds[i].events = 0;
      } else {
        ++open;
      }
    }
  }
  double slowest = 0;
  for (const auto& t : took) {
    ASSERT_TRUE(t);
    slowest = std::max(slowest, *t);
  }
  EXPECT_LT(slowest, 0.5);  // a retried connection request takes at least 1 s
  // Each of them is served.
  const std::string request = head("GET /api/jobs/x/status", true, "Connection: close\r\n");
  for (pollfd& p : fds)
    ASSERT_EQ(::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  for (pollfd& p : fds) {
    pollfd in{p.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&in, 1, 5000), 1);
    char first[16] = {};
    ASSERT_GT(::recv(p.fd, first, sizeof first - 1, 0), 0);
    EXPECT_EQ(std::string(first).rfind("HTTP/1.1 404", 0), 0u) << first;
    ::close(p.fd);
  }
}

}  // namespace
