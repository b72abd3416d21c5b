#include "shell/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
// by `answer` (which may sleep or write nothing).
class TinyServer {
 public:
  explicit TinyServer(std::function<std::string(const std::string& request)> answer, int delay_listen_ms = 0)
      : answer_(std::move(answer)) {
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
        ++requests;
        std::string request = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        last_request = request;
        std::string reply = answer_(request);
        if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  std::atomic<int> requests{0};
  std::string last_request;

 private:
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string reply(int status, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n" + extra_headers +
         "Connection: close\r\n\r\nok";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(ReadinessProbe, SucceedsOnFirstSuccessfulAnswerWithOwnHostHeader) {
  TinyServer server([](const std::string&) { return reply(200); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(quorlen::shell::wait_for_server(server.url(), 5.0));
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_NE(server.last_request.find("GET / HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.last_request.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
}

TEST(ReadinessProbe, FollowsRedirects) {
  TinyServer server([](const std::string& req) {
    return req.rfind("GET /page", 0) == 0 ? reply(200) : reply(302, "Location: /page\r\n");
  });
  EXPECT_TRUE(quorlen::shell::wait_for_server(server.url(), 3.0));
  EXPECT_EQ(server.requests.load(), 2);
}

TEST(ReadinessProbe, ErrorAnswersRetryUntilDeadline) {
  TinyServer server([](const std::string&) { return reply(500); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(quorlen::shell::wait_for_server(server.url(), 1.0));
  const double took = seconds_since(t0);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 1.7);
  // Tries are about 0.1 s apart: several, but not a busy loop.
  EXPECT_GE(server.requests.load(), 5);
  EXPECT_LE(server.requests.load(), 12);
}

TEST(ReadinessProbe, SilentServerCostsAtMostHalfASecondPerTry) {
  TinyServer server([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::string();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(quorlen::shell::wait_for_server(server.url(), 0.2));
  const double took = seconds_since(t0);
  EXPECT_GE(took, 0.45);  // the try begun before the deadline ran to its end
  EXPECT_LT(took, 0.9);
}

TEST(ReadinessProbe, ServerThatComesUpLateIsFound) {
  TinyServer server([](const std::string&) { return reply(204); }, 700);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(quorlen::shell::wait_for_server(server.url(), 5.0));
  EXPECT_GE(seconds_since(t0), 0.6);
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
  EXPECT_LT(seconds_since(t0), 1.2);
}

}  // namespace
