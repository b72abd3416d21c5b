// The start-up routine and its reporting: status and error texts on the
// console and on the loading page, the readiness probe of the service, and
// the console texts of the process entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorlen::service {
class Service;
}

namespace quorlen::shell {

// The console banner, exact bytes (starts with an empty line, ends with a
// line of four spaces and its line break).
extern const std::string BANNER;

// Status texts, in the order start-up shows them.
extern const std::string STATUS_CHECK_FFMPEG;  // "Проверка ffmpeg…"
extern const std::string STATUS_LOAD_MODELS;   // "Загрузка AI-моделей…"
extern const std::string STATUS_START_SERVER;  // "Запуск сервера…"
// Error texts of the loading page.
extern const std::string ERROR_NO_FREE_PORT;  // "Не удалось найти свободный порт"
extern const std::string ERROR_SERVER_TIMEOUT;  // "Сервер не запустился за отведённое время"
extern const std::string ERROR_STARTUP_PREFIX;  // "Ошибка запуска: "

// Deadline of the readiness probe, seconds; each try waits at most
// PROBE_TRY_SECONDS and failed tries are PROBE_PAUSE_SECONDS apart.
constexpr double PROBE_TIMEOUT_SECONDS = 15.0;
constexpr double PROBE_TRY_SECONDS = 0.5;
constexpr double PROBE_PAUSE_SECONDS = 0.1;

// Writes one line (text + "\n") to standard output and flushes it. Thread
// safe; never throws.
void console_line(std::string_view text);

// The window toolkit as start-up sees it. Every member may be called from
// any thread, never throws, and hands the work to the toolkit's main thread.
class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Runs `script` in the page of the first open window; nothing when there
  // is no window.
  virtual void run_script(const std::string& script) = 0;
  // Points the first open window at `url`. When there is no open window the
  // URL goes to the default browser and "Press Ctrl+C to stop" is printed.
  virtual void show_service_page(const std::string& url) = 0;
};

// Escapes `text` for use between single quotes in a script: each backslash
// is doubled, then each single quote gets a backslash. Nothing else changes.
std::string js_string_literal(std::string_view text);

// Prints "… {text}", then (with a toolkit) runs
// "window.setStatus && window.setStatus('{text}')" in the page.
// Never throws; a failure to reach the page is swallowed.
void set_loading_status(Toolkit* toolkit, const std::string& text) noexcept;
// Same for an error: "❌ {text}" and window.setError.
void set_loading_error(Toolkit* toolkit, const std::string& text) noexcept;

// Probes `url` ("http://host:port[/path]") with HTTP GETs until one answers
// 2xx (redirects followed) or `timeout_seconds` of wall-clock time have
// passed. Each try waits at most PROBE_TRY_SECONDS; failed tries are followed
// by a pause of PROBE_PAUSE_SECONDS. A try begun before the deadline runs to
// its end. Returns true on the first successful answer.
bool wait_for_server(const std::string& url, double timeout_seconds = PROBE_TIMEOUT_SECONDS);

// Opens `url` in the user's default browser; whether that worked is not
// reported. Any thread.
void open_in_default_browser(const std::string& url) noexcept;

// The start-up routine: extends PATH, builds the engine into
// service.processor, points service.web_dir (unless set) at the runtime
// location of web/, finds a port, starts service.serve() on a detached
// thread, probes it and shows the page (in the window, or without a toolkit
// in the default browser). Every failure is reported through
// set_loading_error and ends the routine; it never throws. Returns true when
// the page was shown, false after a failure. Runs once, on the start-up
// thread (the main thread without a toolkit).
bool run_startup(service::Service& service, Toolkit* toolkit) noexcept;

// Gives the process /dev/null in place of a missing standard input, output
// or error (a closed descriptor 0, 1 or 2). Call first in main.
void make_standard_streams_safe() noexcept;

}  // namespace quorlen::shell
