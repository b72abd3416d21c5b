#include "shell/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorlen::shell::js_string_literal;

TEST(JsStringLiteral, TableOfCases) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Проверка ffmpeg…", "Проверка ffmpeg…"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      {"\\'", "\\\\\\'"},  // backslash first, then the quote: \\ + \'
      {"''", "\\'\\'"},
      {"say \"hi\"", "say \"hi\""},
      {"line1\nline2\r\t", "line1\nline2\r\t"},
      {"Ошибка запуска: cannot open 'C:\\x'", "Ошибка запуска: cannot open \\'C:\\\\x\\'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(js_string_literal(c.in), c.out);
  }
}

class RecordingToolkit : public quorlen::shell::Toolkit {
 public:
  std::vector<std::string> scripts;
  bool fail = false;
  void run_script(const std::string& script) override {
    if (fail) throw std::runtime_error("page gone");
    scripts.push_back(script);
  }
  void show_service_page(const std::string&) override {}
};

TEST(LoadingReports, ScriptsCallThePageFunctionsOnlyIfDefined) {
  RecordingToolkit toolkit;
  testing::internal::CaptureStdout();
  quorlen::shell::set_loading_status(&toolkit, "Запуск сервера…");
  quorlen::shell::set_loading_error(&toolkit, "Ошибка запуска: it's C:\\");
  quorlen::shell::set_loading_status(nullptr, "без окна");
  toolkit.fail = true;
  quorlen::shell::set_loading_error(&toolkit, "swallowed");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "… Запуск сервера…\n❌ Ошибка запуска: it's C:\\\n… без окна\n❌ swallowed\n");
  ASSERT_EQ(toolkit.scripts.size(), 2u);
  EXPECT_EQ(toolkit.scripts[0], "window.setStatus && window.setStatus('Запуск сервера…')");
  EXPECT_EQ(toolkit.scripts[1], "window.setError && window.setError('Ошибка запуска: it\\'s C:\\\\')");
}

// A loopback listener on an ephemeral port whose connections are answered
// one after another by `answer`: with its bytes (none when empty), then
// closed; or, when it answers nothing at all (std::nullopt), kept open
// without a byte until the server goes.
class TinyServer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;
  explicit TinyServer(Answer answer, int delay_listen_ms = 0) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, delay_listen_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_listen_ms));
      ::listen(fd_, 16);
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        if (stop_) {
          ::close(c);
          break;
        }
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        std::string request = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        last_request = request;
        ++requests;
        const std::optional<std::string> reply = answer_(request);
        if (!reply) {
          held_.push_back(c);
          continue;
        }
        if (!reply->empty()) ::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Connections taken, each counted once its request has been read (before
  // it is answered).
  std::atomic<int> requests{0};
  std::string last_request;

 private:
  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;  // silent connections; the server thread's own
};

std::string reply(int status, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n" + extra_headers +
         "Connection: close\r\n\r\nok";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using quorlen::shell::PROBE_PAUSE_SECONDS;
using quorlen::shell::PROBE_TRY_SECONDS;

// A deadline no healthy probe comes near, even on a loaded machine: the
// tests below wait for what the server does, not for the clock, and a
// probe that ignored an answer would still be stopped by it in the end.
constexpr double LONG_DEADLINE = 120.0;

TEST(ReadinessProbe, SucceedsOnFirstSuccessfulAnswerWithOwnHostHeader) {
  TinyServer server([](const std::string&) { return reply(200); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(quorlen::shell::wait_for_server(server.url(), LONG_DEADLINE));
  // It returned on the answer, long before its deadline, after one request.
  EXPECT_LT(seconds_since(t0), LONG_DEADLINE / 2);
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_NE(server.last_request.find("GET / HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.last_request.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

TEST(ReadinessProbe, FollowsRedirects) {
  TinyServer server([](const std::string& req) {
    return req.rfind("GET /page", 0) == 0 ? reply(200) : reply(302, "Location: /page\r\n");
  });
  EXPECT_TRUE(quorlen::shell::wait_for_server(server.url(), LONG_DEADLINE));
  EXPECT_EQ(server.requests.load(), 2);
}

TEST(ReadinessProbe, ErrorAnswersAreTriedAgainAfterAPause) {
  // Three error answers, then a good one: the probe asks four times.
  std::atomic<int> answered{0};
  TinyServer server([&](const std::string&) { return reply(++answered <= 3 ? 500 : 200); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(quorlen::shell::wait_for_server(server.url(), LONG_DEADLINE));
  EXPECT_EQ(server.requests.load(), 4);
  EXPECT_GE(seconds_since(t0), 3 * PROBE_PAUSE_SECONDS);  // a pause after each failed try
}

TEST(ReadinessProbe, ErrorAnswersRetryUntilDeadline) {
  TinyServer server([](const std::string&) { return reply(500); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(quorlen::shell::wait_for_server(server.url(), 1.0));
  const double took = seconds_since(t0);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, LONG_DEADLINE);  // it gave up
  // Tries are a pause apart, never a busy loop: at most one try for each
  // pause that fits into the time taken, however slow the machine.
  EXPECT_GE(server.requests.load(), 1);
  EXPECT_LE(server.requests.load(), static_cast<int>(took / PROBE_PAUSE_SECONDS) + 1);
}

TEST(ReadinessProbe, SilentServerIsGivenUpOnAndTriedAgain) {
  // The first three connections are held open without a byte; the fourth
  // is answered.
  std::atomic<int> taken{0};
  TinyServer server([&](const std::string&) -> std::optional<std::string> {
    if (++taken <= 3) return std::nullopt;
    return reply(200);
  });
  // A try begun before the deadline runs to its end, its own time limit,
  // and no try begins after the deadline: one silent connection.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(quorlen::shell::wait_for_server(server.url(), 0.8 * PROBE_TRY_SECONDS));
  EXPECT_GE(seconds_since(t0), PROBE_TRY_SECONDS);
  // With time enough the probe leaves each silent connection at its try's
  // limit and asks again until the server answers: two more silent ones,
  // then the answer.
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(quorlen::shell::wait_for_server(server.url(), LONG_DEADLINE));
  EXPECT_EQ(server.requests.load(), 4);
  EXPECT_GE(seconds_since(t0), 2 * PROBE_TRY_SECONDS);
  EXPECT_LT(seconds_since(t0), LONG_DEADLINE / 2);
}

TEST(ReadinessProbe, ServerThatComesUpLateIsFound) {
  // The clock starts before the server, which listens 0.7 s after that.
  const auto t0 = std::chrono::steady_clock::now();
  TinyServer server([](const std::string&) { return reply(204); }, 700);
  EXPECT_TRUE(quorlen::shell::wait_for_server(server.url(), LONG_DEADLINE));
  EXPECT_GE(seconds_since(t0), 0.7);
  EXPECT_EQ(server.requests.load(), 1);
}

TEST(ReadinessProbe, NothingListeningFailsAtDeadline) {
  int port;
  {
    TinyServer server([](const std::string&) { return reply(200); });
    port = server.port();
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(quorlen::shell::wait_for_server("http://127.0.0.1:" + std::to_string(port), 0.5));
  EXPECT_GE(seconds_since(t0), 0.5);
  EXPECT_LT(seconds_since(t0), LONG_DEADLINE);  // it gave up
}

}  // namespace
