// The process entry: safe standard streams, the service, then the window
// (or, without a display, the page in the default browser).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/service.h"
#include "shell/runtime_paths.h"
#include "shell/shutdown.h"
#include "shell/startup.h"
#include "shell/window.h"

namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int run(quorlen::service::Service& service) {
  using namespace quorlen::shell;
  std::fwrite(BANNER.data(), 1, BANNER.size(), stdout);
  std::fflush(stdout);

  const std::optional<std::string> web = web_dir();
  if (!web) return 1;
  console_line("📁 Web directory: " + *web);

  // From here on a stop signal stops the process in order. Without a
  // window the farewell is printed first.
  static std::atomic<bool> windowless{false};
  watch_stop_signals([&service](int) {
    if (windowless) {
      console_line("");
      console_line("");
      console_line("👋 Shutting down...");
    }
    shut_down(service);
    end_process(0);
  });

  if (std::optional<std::string> failure = init_toolkit()) {
    windowless = true;
    console_line("⚠️  Native window unavailable (" + *failure + ")");
    if (!run_startup(service, nullptr)) {
      shut_down(service);
      return 1;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until a stop signal ends the process
  }

  // Lives until the process ends; the start-up thread may still use it.
  auto* window = new AppWindow(*web + "/loading.html");
  window->run_when_visible([&service, window] { run_startup(service, window); });
  run_main_loop();
  shut_down(service);
  return 0;
}

}  // namespace

int main() {
  quorlen::shell::make_standard_streams_safe();
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every temporary file of the process goes into one private directory,
  // removed at the end.
  quorlen::shell::make_private_temp_dir();
  // The service outlives main: its server, request and job threads are
  // never joined; the stop kills their children and waits a bounded time.
  auto* service = new quorlen::service::Service();
  const int status = run(*service);
  quorlen::shell::remove_private_temp_dir();
  end_process(status);
}
