// The read limits of the service's connections, over real sockets with
// shortened limits: a client that trickles its header block, falls silent
// inside a body or drip-feeds one is cut off and leaves nothing behind,
// many such clients hold no thread for good, and ordinary requests, slow
// handlers and uploads go through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorlen::testing::RawConnection;
using quorlen::testing::TestServer;
using Clock = std::chrono::steady_clock;

namespace {

// The server's limits, for these tests: short enough to wait for, long
// enough that what is meant to pass stays well inside them (by 1.5 s or
// more) on a loaded machine.
constexpr auto HEADER_LIMIT = 4000ms;
constexpr auto BODY_IDLE_LIMIT = 2000ms;
constexpr std::size_t BODY_MIN_BYTES = 16 * 1024;  // in each BODY_IDLE_LIMIT of waiting
constexpr double HEADER_S = std::chrono::duration<double>(HEADER_LIMIT).count();
constexpr double BODY_IDLE_S = std::chrono::duration<double>(BODY_IDLE_LIMIT).count();
constexpr double EARLY_S = 0.1;  // clock granularity: no cut may come sooner than its limit less this
constexpr double LATE_S = 2.5;   // a loaded machine: every cut comes within its limit plus this
constexpr double PAUSE_S = 0.3;  // between the pieces a slow client sends
// A slow header block meant to pass takes this long: under a quarter of
// the header limit.
constexpr double SLOW_BLOCK_S = 3 * PAUSE_S;
constexpr const char* BOUNDARY = "quorlen-limits-boundary";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it has stopped changing for 100 ms (threads of
// earlier requests ending), or after 5 s.
std::size_t settled_thread_count() {
  std::size_t count = thread_count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = thread_count();
    if (now == count) break;
    count = now;
  }
  return count;
}

std::size_t entry_count(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) ++n;
  return n;
}

class ConnectionLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_ = std::make_unique<quorlen::testing::PrivateTmpDir>();  // before any server thread exists
    tmp_ = tmpdir_->path();
    server_ = std::make_unique<TestServer>(nullptr, "", [this](quorlen::service::Service& s) {
      s.connection_limits = {HEADER_LIMIT, BODY_IDLE_LIMIT, BODY_MIN_BYTES};
      quorlen::service::Route upload;
      upload.method = "POST";
      upload.pattern = "/api/test-upload";
      upload.handler = [this](quorlen::service::Request& r) {
        ++handled_;
        const quorlen::service::UploadedFile* f = r.file("file");
        if (!f) return quorlen::service::Response::error(400, "No file provided");
        return quorlen::service::Response::json(200, {{"size", f->size}});
      };
      s.add_route(upload);
      quorlen::service::Route slow;  // an answer that takes longer than both limits
      slow.method = "GET";
      slow.pattern = "/api/test-slow";
      slow.handler = [](quorlen::service::Request&) {
        std::this_thread::sleep_for(std::max(HEADER_LIMIT, BODY_IDLE_LIMIT) + 1000ms);
        return quorlen::service::Response::json(200, {{"slow", true}});
      };
      s.add_route(slow);
    });
  }
  void TearDown() override {
    server_.reset();
    tmpdir_.reset();
  }

  std::string host_and_token() const {
    return "Host: 127.0.0.1:" + std::to_string(server_->port) + "\r\nX-App-Token: " + server_->service.APP_TOKEN +
           "\r\n";
  }
  std::string quick_request() const { return "GET /api/nope HTTP/1.1\r\n" + host_and_token() + "\r\n"; }

  // Sends a header line every PAUSE_S until the server closes the
  // connection or `for_s` have passed since `from`. True when the server
  // closed it; what it sent is added to `received`.
  static bool trickle(RawConnection& conn, Clock::time_point from, double for_s, std::string& received) {
    for (int i = 0; seconds_since(from) < for_s; ++i) {
      if (!conn.send("X-Slow-" + std::to_string(i) + ": 1\r\n")) return true;
      bool closed = false;
      received += conn.read_all(PAUSE_S, &closed);
      if (closed) return true;
    }
    return false;
  }

  // A stalled body's answer: 408 with `error`, the connection closed after
  // it, `took` (from the stall) within the body's idle limit, and nothing
  // of the request left.
  void expect_408(const std::string& answer, bool closed, double took, const std::string& error) const {
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    EXPECT_NE(answer.find("{\"error\":\"" + error + "\"}"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, BODY_IDLE_S - EARLY_S);
    EXPECT_LE(took, BODY_IDLE_S + LATE_S);
    EXPECT_EQ(entry_count(tmp_), 0u);
  }

  std::unique_ptr<quorlen::testing::PrivateTmpDir> tmpdir_;
  fs::path tmp_;
  std::atomic<int> handled_{0};
  std::unique_ptr<TestServer> server_;
};

// The header block's clock runs from the connection's start, and on a
// connection kept alive from the end of the previous answer: a block slower
// than the limit is cut off unanswered, a slow one within it is answered.
TEST_F(ConnectionLimits, HeaderBlockSlowerThanTheLimitIsCutOff) {
  // The last case keeps its connection for longer than the header limit in
  // all: it waits half of that before its first request, and its second
  // block goes on until the limit, counted from the connection's start, is
  // past. Each of its two waits stays 1.5 s or more within the limit.
  const double idle_then_block_s = (HEADER_S + PAUSE_S) / 2;
  const struct {
    const char* name;
    bool after_answer;  // the slow block is the connection's second request
    bool cut;           // the block goes on until the server closes the connection
    double block_s;     // otherwise: how long it takes
  } cases[] = {
      {"first request, trickled", false, true, 0},
      {"second request, trickled", true, true, 0},
      {"first request, slow within the limit", false, false, SLOW_BLOCK_S},
      {"second request, slow within the limit, past the limit of the connection's start", true, false,
       idle_then_block_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->port);
    const auto connected = Clock::now();  // no later than the start of the server's clock
    auto start = connected;
    if (c.after_answer) {
      if (!c.cut) std::this_thread::sleep_for(std::chrono::duration<double>(idle_then_block_s));
      start = Clock::now();
      ASSERT_TRUE(conn.send(quick_request()));
      const std::string first = conn.read_all(PAUSE_S);
      ASSERT_EQ(first.rfind("HTTP/1.1 404", 0), 0u) << first;
    }
    ASSERT_TRUE(conn.send("GET /api/nope HTTP/1.1\r\n" + host_and_token()));
    std::string received;
    const auto block_start = Clock::now();
    const bool closed = trickle(conn, block_start, c.cut ? HEADER_S + LATE_S + 1.0 : c.block_s, received);
    if (c.cut) {
      const double took = seconds_since(start);
      EXPECT_TRUE(closed);
      EXPECT_EQ(received, "");  // cut off, not answered
      EXPECT_GE(took, HEADER_S - EARLY_S);
      EXPECT_LE(took, HEADER_S + LATE_S);
    } else {
      ASSERT_FALSE(closed) << received;
      ASSERT_TRUE(conn.send("\r\n"));
      received += conn.read_all(2.0);
      EXPECT_EQ(received.rfind("HTTP/1.1 404", 0), 0u) << received;
      if (c.after_answer) {
        EXPECT_GT(seconds_since(connected), HEADER_S) << "the case shows what it means to";
      }
    }
  }
}

// A body that falls silent for longer than the idle limit ends the request,
// its stored upload goes with it and the connection closes; a body that
// keeps coming in small pieces may take longer than either limit.
TEST_F(ConnectionLimits, BodySilentPastTheIdleLimitIsDroppedWithItsUpload) {
  const std::size_t piece = 32 * 1024;
  // sent a piece every PAUSE_S, it takes a second longer than either limit
  const std::string file(piece * static_cast<std::size_t>((std::max(HEADER_S, BODY_IDLE_S) + 1.0) / PAUSE_S), 'x');
  const std::string head = std::string("--") + BOUNDARY +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n";
  const std::string tail = std::string("\r\n--") + BOUNDARY + "--\r\n";
  const std::string headers = "POST /api/test-upload HTTP/1.1\r\n" + host_and_token() +
                              "Content-Type: multipart/form-data; boundary=" + BOUNDARY +
                              "\r\nContent-Length: " + std::to_string(head.size() + file.size() + tail.size()) +
                              "\r\n\r\n";
  {
    SCOPED_TRACE("stalled after a quarter of the file");
    RawConnection conn(server_->port);
    ASSERT_TRUE(conn.send(headers + head + file.substr(0, file.size() / 4)));
    const auto stalled = Clock::now();
    bool stored = false;  // the upload is on disk while the body comes in
    for (int i = 0; i < 100 && !stored; ++i) {
      for (const auto& e : fs::recursive_directory_iterator(tmp_)) stored = stored || e.is_regular_file();
      if (!stored) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(stored);
    bool closed = false;
    const std::string answer = conn.read_all(10.0, &closed);
    const double took = seconds_since(stalled);
    EXPECT_TRUE(closed) << answer;
    EXPECT_GE(took, BODY_IDLE_S - EARLY_S);
    EXPECT_LE(took, BODY_IDLE_S + HEADER_S + LATE_S);  // the body's silence, then at most the next header block's limit
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_EQ(entry_count(tmp_), 0u);
    EXPECT_EQ(handled_, 0);
  }
  {
    SCOPED_TRACE("in pieces for longer than both limits");
    RawConnection conn(server_->port);
    ASSERT_TRUE(conn.send(headers + head));
    const auto start = Clock::now();
    for (std::size_t at = 0; at < file.size(); at += piece) {
      std::this_thread::sleep_for(std::chrono::duration<double>(PAUSE_S));
      ASSERT_TRUE(conn.send(file.substr(at, piece)));
    }
    ASSERT_TRUE(conn.send(tail));
    EXPECT_GT(seconds_since(start), std::max(HEADER_S, BODY_IDLE_S));
    const std::string answer = conn.read_all(2.0);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("{\"size\":" + std::to_string(file.size()) + "}"), std::string::npos) << answer;
    EXPECT_EQ(handled_, 1);
  }
  EXPECT_EQ(entry_count(tmp_), 0u);
}

// A body that stalls is answered 408 naming the limit while the client
// still listens, wherever it stalls: in a file, in a text field, or in a
// body that is no form. Nothing of it stays behind and the route's handler
// never runs.
TEST_F(ConnectionLimits, StalledBodyIsAnswered408) {
  const std::string part_head = std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"";
  const std::string form_type = std::string("Content-Type: multipart/form-data; boundary=") + BOUNDARY + "\r\n";
  const struct {
    const char* name;
    std::string path, type;
    std::size_t length;
    std::string sent;
  } cases[] = {
      {"in a file", "/api/test-upload", form_type, 1000000,
       part_head + "file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + std::string(64 * 1024, 'x')},
      {"in a text field", "/api/test-upload", form_type, 1000000, part_head + "mode\"\r\n\r\nfa"},
      {"in a body that is no form", "/api/jobs/x/cancel", "Content-Type: application/json\r\n", 1000, "{\"a\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->port);
    ASSERT_TRUE(conn.send("POST " + c.path + " HTTP/1.1\r\n" + host_and_token() + c.type +
                          "Content-Length: " + std::to_string(c.length) + "\r\n\r\n" + c.sent));
    const auto stalled = Clock::now();
    bool closed = false;
    const std::string answer = conn.read_all(10.0, &closed);
    expect_408(answer, closed, seconds_since(stalled), "The request body stalled: nothing arrived for 2 s");
  }
  EXPECT_EQ(handled_, 0);
}

// A body that never pauses for the idle limit but brings less than the
// minimum in a window of waiting is answered 408 naming the rate, at the
// end of its first window, wherever it is fed: a byte at a time in a file
// or a text field, or in larger pieces below the minimum rate. Nothing of it stays
// behind and the route's handler never runs. (A body at a rate above the
// minimum goes through: see the upload in pieces above.)
TEST_F(ConnectionLimits, DripFedBodyIsAnswered408AtTheMinimumRate) {
  const std::string part_head = std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"";
  const struct {
    const char* name;
    std::string start;  // of the body, sent with the headers
    std::size_t piece;  // sent every PAUSE_S after it
  } cases[] = {
      {"a byte at a time in a file",
       part_head + "file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + std::string(1000, 'x'), 1},
      {"a byte at a time in a text field", part_head + "mode\"\r\n\r\n", 1},
      // Two thirds of the minimum when the pieces come on time; less when
      // the machine is slow.
      {"pieces at two thirds of the minimum rate", part_head + "file\"; filename=\"a.wav\"\r\n\r\n",
       static_cast<std::size_t>(BODY_MIN_BYTES * PAUSE_S / BODY_IDLE_S * 2 / 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->port);
    ASSERT_TRUE(conn.send("POST /api/test-upload HTTP/1.1\r\n" + host_and_token() +
                          "Content-Type: multipart/form-data; boundary=" + BOUNDARY +
                          "\r\nContent-Length: 100000000\r\n\r\n" + c.start));
    const auto start = Clock::now();
    std::string answer;
    bool closed = false;
    while (!closed && answer.empty() && seconds_since(start) < BODY_IDLE_S + LATE_S + 2.0) {
      answer += conn.read_all(PAUSE_S, &closed);
      if (answer.empty() && !closed && !conn.send(std::string(c.piece, 'y'))) break;
    }
    answer += conn.read_all(2.0, &closed);
    expect_408(answer, closed, seconds_since(start),
               "The request body came too slowly: less than 16 KiB arrived in 2 s");
  }
  EXPECT_EQ(handled_, 0);
}

// Within the shortened limits: requests on a kept-alive connection with
// pauses between them, an answer that takes longer than both limits, and
// an upload of many megabytes.
TEST_F(ConnectionLimits, OrdinaryRequestsSlowAnswersAndUploadsGoThrough) {
  auto client = server_->client();
  client->set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client->Get("/api/nope");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    std::this_thread::sleep_for(700ms);
  }
  auto slow = client->Get("/api/test-slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, R"({"slow":true})");

  std::string payload(32u << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>(i >> 12);
  auto up =
      client->Post("/api/test-upload", httplib::MultipartFormDataItems{{"file", payload, "long.wav", "audio/wav"}});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->body, "{\"size\":" + std::to_string(payload.size()) + "}");
  EXPECT_EQ(entry_count(tmp_), 0u);
}

// Each connection has a thread of its own: many slow clients at once take
// as many threads, until the header limit cuts every one of them off and
// their threads end. The service answers throughout.
TEST_F(ConnectionLimits, ManySlowClientsAreAllCutOffAndTheirThreadsEnd) {
  // The threads of the fixture's own first requests have ended.
  const std::size_t baseline = settled_thread_count();
  constexpr int CLIENTS = 24;
  struct Client {
    std::unique_ptr<RawConnection> conn;
    Clock::time_point connected;
    std::optional<double> cut_after_s;  // from connecting to the close
  };
  std::vector<Client> clients(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    // One at a time, each once the server serves it, so that each client
    // adds one thread to the count.
    clients[i].connected = Clock::now();
    clients[i].conn = std::make_unique<RawConnection>(server_->port);
    ASSERT_TRUE(clients[i].conn->send("GET / HTTP/1.1\r\n"));
    for (int k = 0; k < 1000 && thread_count() < baseline + i + 1; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_GE(thread_count(), baseline + i + 1);
  }
  const auto start = Clock::now();
  bool answered_meanwhile = false;
  int still_open = CLIENTS;
  for (int round = 0; still_open > 0 && seconds_since(start) < HEADER_S + LATE_S + 1.0; ++round) {
    std::this_thread::sleep_for(std::chrono::duration<double>(PAUSE_S));
    if (round == 1) {
      auto res = server_->client()->Get("/api/nope");
      answered_meanwhile = res && res->status == 404;
    }
    for (Client& c : clients) {
      if (c.cut_after_s) continue;
      bool closed = !c.conn->send("X-Slow: " + std::to_string(round) + "\r\n");
      if (!closed) c.conn->read_all(0.001, &closed);
      if (closed) {
        c.cut_after_s = seconds_since(c.connected);
        --still_open;
      }
    }
  }
  EXPECT_EQ(still_open, 0);
  for (const Client& c : clients) {
    if (!c.cut_after_s) continue;
    EXPECT_GE(*c.cut_after_s, HEADER_S - EARLY_S);
    EXPECT_LE(*c.cut_after_s, HEADER_S + LATE_S);
  }
  EXPECT_TRUE(answered_meanwhile);
  std::size_t threads = thread_count();
  for (int i = 0; i < 300 && threads > baseline; ++i) {
    std::this_thread::sleep_for(10ms);
    threads = thread_count();
  }
  EXPECT_LE(threads, baseline);
  auto res = server_->client()->Get("/api/nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// Beyond the bound of connections served at once, a connection is answered
// 503 at once and closed, holding no thread, while those within it are
// served as before; once one of them goes, a new one is served again.
TEST(ConnectionBound, ConnectionsBeyondTheBoundAreRefusedAtOnceAndHoldNoThread) {
  constexpr std::size_t BOUND = 12;
  TestServer server(nullptr, "", [](quorlen::service::Service& s) { s.connection_limits.connections = BOUND; });
  // The threads of the server's own first requests have ended.
  const std::size_t baseline = settled_thread_count();
  // Idle clients that have sent nothing, up to the bound, each held by a
  // thread of the server (the header limit is the default 30 s here).
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < BOUND; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port));
    for (int k = 0; k < 1000 && thread_count() < baseline + i + 1; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_GE(thread_count(), baseline + i + 1);
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("connection " + std::to_string(BOUND + 1 + i));
    RawConnection over(server.port);
    const auto start = Clock::now();
    bool closed = false;
    const std::string answer = over.read_all(LATE_S, &closed);
    EXPECT_TRUE(closed) << answer;
    EXPECT_LT(seconds_since(start), LATE_S);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"({"error":"Too many connections at once: at most 12 are served"})"), std::string::npos)
        << answer;
    EXPECT_LE(thread_count(), baseline + BOUND);
  }
  // The clients within the bound are still served.
  ASSERT_TRUE(idle.back()->send("GET /api/nope HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                                "\r\nX-App-Token: " + server.service.APP_TOKEN + "\r\n\r\n"));
  const std::string served = idle.back()->read_all(LATE_S);
  EXPECT_EQ(served.rfind("HTTP/1.1 404", 0), 0u) << served;
  // One goes: its thread ends, and a new connection is served again.
  idle.front().reset();
  for (int k = 0; k < 3000 && thread_count() > baseline + BOUND - 1; ++k) std::this_thread::sleep_for(1ms);
  EXPECT_LE(thread_count(), baseline + BOUND - 1);
  auto res = server.client()->Get("/api/nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_GE(quorlen::service::ConnectionLimits{}.connections, 64u) << "far more than a page opens";
  idle.clear();  // before the server stops: it waits for its connections
}

}  // namespace
