/*
 * Brings the service up and reports progress on the console and the loading page. run_startup
 * works through its steps in order on one thread, then waits twice: first for the bind result,
 * which the serving thread passes back through a promise, then for a 2xx answer fetched by a small
 * HTTP client over non-blocking sockets. The page is shown after both have succeeded. A null
 * Toolkit is allowed throughout and leaves the console as the place for reports.
 */
#include "shell/startup.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/quorlen.h"
#include "service/service.h"
#include "shell/runtime_paths.h"
#include "shell/shutdown.h"

namespace quorlen::shell {

namespace {

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

constexpr int BANNER_INNER_WIDTH = 36;  // characters between the frame's sides

// Pads by bytes, so the text must be ASCII for the right side to line up. "Quorlen v1.0.0" is 14
// bytes, 16 with the indent, and gets 20 spaces; a text over 34 bytes is not cut and pushes the
// side out.
std::string banner_row(const std::string& text_ascii) {
  std::string inner = "  " + text_ascii;
  if (inner.size() < BANNER_INNER_WIDTH) inner.append(BANNER_INNER_WIDTH - inner.size(), ' ');
  return "    ║" + inner + "║\n";
}

using Clock = std::chrono::steady_clock;

// A socket closed on scope exit.
struct Socket {
  // -1 stands for no descriptor, so a failed socket() leaves nothing to close.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Clamped at zero because poll() takes a negative timeout as "wait without limit", which would
// defeat the deadline.
int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct HttpUrl {
  std::string host;
  std::string port;
  std::string path;
};

std::optional<HttpUrl> parse_http_url(const std::string& url) {
  static const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  HttpUrl out;
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) {
    out.host = authority;
    out.port = "80";
  } else {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  }
  if (out.host.empty() || out.port.empty()) return std::nullopt;
  return out;
}

struct ProbeAnswer {
  int status = 0;
  std::string location;
};

// One GET of `url` that gives up at `until`. Returns the status and the
// Location header once the header block has arrived; nothing on any failure.
std::optional<ProbeAnswer> http_get_once(const HttpUrl& url, Clock::time_point until) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  // Owns the whole list; `found` points into it and stays valid as long as this does.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

  Socket sock;
  // Non-blocking, so that connect and send return at once and the waiting is done in poll(), which
  // keeps to `until`.
  sock.fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  if (sock.fd < 0) return std::nullopt;
  if (::connect(sock.fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{sock.fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(until)) <= 0) return std::nullopt;
    // Writability says just that the connection attempt has ended. A refused connection wakes
    // poll() too, and SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }

  // "Connection: close" has the server end the connection after its response, which is what ends
  // the read loop below.
  const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host + ":" + url.port +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // May take a part of the request, hence the loop. MSG_NOSIGNAL turns a connection closed by
    // the peer into an error here instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    pollfd p{sock.fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(until)) <= 0) return std::nullopt;
  }

  std::string received;
  std::optional<ProbeAnswer> answer;
  char buffer[16384];
  // Once the header block is parsed, `answer` is set and survives whatever ends the loop, so a
  // body that stalls or breaks off still counts as an answer.
  for (;;) {
    pollfd p{sock.fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(until)) <= 0) break;
    ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    if (answer) continue;  // draining the body
    received.append(buffer, static_cast<std::size_t>(n));
    // Searches all bytes so far, since the blank line may be split between two reads.
    std::size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // "HTTP/1.1 200 OK"
    const std::string head = received.substr(0, end);
    std::size_t sp = head.find(' ');
    // Makes sure three characters follow the space: "HTTP/1.1 200" has the space at 8 and 12
    // characters, so 8 + 4 just fits, while "HTTP/1.1 20" is refused.
    if (head.rfind("HTTP/", 0) != 0 || sp == std::string::npos || sp + 4 > head.size()) return std::nullopt;
    ProbeAnswer a;
    for (int i = 1; i <= 3; ++i) {
      char c = head[sp + i];
      if (c < '0' || c > '9') return std::nullopt;
      a.status = a.status * 10 + (c - '0');
    }
    std::size_t line = head.find("\r\n");
    // `line` is the line break before a field, starting with the one that ends the status line.
    // The last field has no break after it because `head` stops before the blank line.
    while (line != std::string::npos) {
      std::size_t next = head.find("\r\n", line + 2);
      std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      std::size_t colon = field.find(':');
      // The length test is needed because the comparison covers just `colon` characters: "Loc:"
      // would otherwise match.
      if (colon != std::string::npos && strncasecmp(field.c_str(), "location", colon) == 0 && colon == 8) {
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        a.location = value;
      }
      line = next;
    }
    answer = a;
  }
  return answer;
}

// Counts hops after the first request, so one probe sends at most 11 GETs, all sharing one
// `until`.
constexpr int MAX_REDIRECTS = 10;

bool probe_once(const std::string& url, Clock::time_point until) {
  std::optional<HttpUrl> target = parse_http_url(url);
  for (int hop = 0; target && hop <= MAX_REDIRECTS; ++hop) {
    std::optional<ProbeAnswer> answer = http_get_once(*target, until);
    if (!answer) return false;
    if (answer->status >= 200 && answer->status < 300) return true;
    if (answer->status < 300 || answer->status >= 400 || answer->location.empty()) return false;
    // A path keeps the host and port of the previous hop. Anything else must be a full http URL;
    // if it does not parse, `target` becomes empty and the loop ends in failure.
    if (answer->location[0] == '/') {
      target->path = answer->location;
    } else {
      target = parse_http_url(answer->location);
    }
  }
  return false;
}

}  // namespace

// Built during static initialisation, so initialisers in other source files must not read it.
const std::string BANNER = "\n    ╔" + repeat("═", BANNER_INNER_WIDTH) + "╗\n" + banner_row("Quorlen v1.0.0") +
                           banner_row("Audio Processing for TV Production") + "    ╚" +
                           repeat("═", BANNER_INNER_WIDTH) + "╝\n    \n";

const std::string STATUS_CHECK_FFMPEG = "Проверка ffmpeg…";
const std::string STATUS_LOAD_MODELS = "Загрузка AI-моделей…";
const std::string STATUS_START_SERVER = "Запуск сервера…";
const std::string ERROR_NO_FREE_PORT = "Не удалось найти свободный порт";
const std::string ERROR_SERVER_TIMEOUT = "Сервер не запустился за отведённое время";
const std::string ERROR_STARTUP_PREFIX = "Ошибка запуска: ";

void console_line(std::string_view text) {
  // Keeps a text and its line break together when several threads print.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string js_string_literal(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size());
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  // Quotes come second: done first, their new backslashes would be doubled and the quote would end
  // the literal again. The text it's becomes it\'s.
  std::string out;
  out.reserve(doubled.size());
  for (char c : doubled) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out;
}

void set_loading_status(Toolkit* toolkit, const std::string& text) noexcept {
  console_line("… " + text);
  if (!toolkit) return;
  // Building the script can throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    toolkit->run_script("window.setStatus && window.setStatus('" + js_string_literal(text) + "')");
  } catch (...) {
  }
}

void set_loading_error(Toolkit* toolkit, const std::string& text) noexcept {
  console_line("❌ " + text);
  if (!toolkit) return;
  try {
    toolkit->run_script("window.setError && window.setError('" + js_string_literal(text) + "')");
  } catch (...) {
  }
}

bool wait_for_server(const std::string& url, double timeout_seconds) {
  using std::chrono::duration;
  using std::chrono::duration_cast;
  const auto deadline = Clock::now() + duration_cast<Clock::duration>(duration<double>(timeout_seconds));
  const auto try_length = duration_cast<Clock::duration>(duration<double>(PROBE_TRY_SECONDS));
  const auto pause = duration_cast<Clock::duration>(duration<double>(PROBE_PAUSE_SECONDS));
  // With the defaults, a try begun at 14.9 s may last until 15.4 s, and the pause follows, so
  // false can come about half a second late. A timeout of zero makes no try at all.
  while (Clock::now() < deadline) {
    if (probe_once(url, Clock::now() + try_length)) return true;
    // A refused connection fails at once; without the pause the loop would spin until the port
    // answers.
    std::this_thread::sleep_for(pause);
  }
  return false;
}

void open_in_default_browser(const std::string& url) noexcept {
  GError* error = nullptr;
  // The browser may outlive this process: it gets the temporary directory
  // the process was started with, not the process's private one.
  GAppLaunchContext* context = nullptr;
  if (!private_temp_dir().empty()) {
    context = g_app_launch_context_new();
    if (const auto& inherited = inherited_tmpdir())
      g_app_launch_context_setenv(context, "TMPDIR", inherited->c_str());
    else
      g_app_launch_context_unsetenv(context, "TMPDIR");
  }
  // A null context is accepted and leaves the browser with this process's own environment.
  g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  if (context) g_object_unref(context);
  if (error) g_error_free(error);
}

bool run_startup(service::Service& service, Toolkit* toolkit) noexcept {
  try {
    set_loading_status(toolkit, STATUS_CHECK_FFMPEG);
    detail::ensure_ffmpeg_on_path();

    set_loading_status(toolkit, STATUS_LOAD_MODELS);
    // Set before the serving thread starts, so that requests find the engine in place.
    service.processor = std::make_shared<quorlen::Quorlen>();

    set_loading_status(toolkit, STATUS_START_SERVER);
    // The page route looks for web/ where the runtime locations say, anew at
    // every request.
    if (!service.web_dir) service.web_dir = [] { return web_dir().value_or(std::string()); };
    std::optional<int> port = find_free_port(DEFAULT_START_PORT);
    if (!port) {
      set_loading_error(toolkit, ERROR_NO_FREE_PORT);
      return false;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(*port);

    // The service lives until the process ends; the thread is never joined.
    // The probe waits for the bind: a port taken in the meantime (by another
    // start racing for the same one) must not be answered for by the other
    // process.
    auto bound = std::make_shared<std::promise<bool>>();
    std::future<bool> bound_result = bound->get_future();
    // The port is copied and the promise shared, because the thread runs on after this function
    // has returned.
    std::thread([&service, p = *port, bound] {
      bool told = false, served = false;
      try {
        served = service.serve("127.0.0.1", p, [&](bool ok) {
          told = true;
          bound->set_value(ok);
        });
      } catch (...) {
      }
      // serve() may return or throw without reporting a bind. run_startup holds the promise as
      // well, so it would not count as broken, and get() would wait forever.
      if (!told) bound->set_value(false);
      if (!served) {
        std::fprintf(stderr, "❌ Server error: cannot listen on 127.0.0.1:%d\n", p);
        std::fflush(stderr);
      }
    }).detach();

    // The order matters: a failed bind skips the probe, and the probe's time starts to run after
    // the bind.
    if (!bound_result.get() || !wait_for_server(url)) {
      set_loading_error(toolkit, ERROR_SERVER_TIMEOUT);
      return false;
    }
    console_line("✅ Server started: " + url);

    if (toolkit) {
      toolkit->show_service_page(url);
    } else {
      open_in_default_browser(url);
      console_line("Press Ctrl+C to stop");
      console_line("");
    }
    return true;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    console_line("❌ Startup error: " + message);
    set_loading_error(toolkit, ERROR_STARTUP_PREFIX + message);
  } catch (...) {
    console_line("❌ Startup error: unknown error");
    set_loading_error(toolkit, ERROR_STARTUP_PREFIX + "unknown error");
  }
  return false;
}

// Without this, a file or socket opened later could get number 1 or 2 and receive console text.
// open() returns the lowest free number, so going upwards it normally lands on `fd` itself.
void make_standard_streams_safe() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) continue;
    // When the numbers are equal the gap is already filled, and closing would open it again.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace quorlen::shell
