// The process entry: safe standard streams, the service, then the window
// (or, without a display, the page in the default browser).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime_paths.h"
#include "service.h"
#include "startup.h"
#include "window.h"

namespace {

int run(quorlen::service::Service& service) {
  using namespace quorlen::shell;
  std::fwrite(BANNER.data(), 1, BANNER.size(), stdout);
  std::fflush(stdout);

  const std::optional<std::string> web = web_dir();
  if (!web) return 1;
  console_line("📁 Web directory: " + *web);

  if (std::optional<std::string> failure = init_toolkit()) {
    console_line("⚠️  Native window unavailable (" + *failure + ")");
    run_startup(service, nullptr);
    sleep_until_interrupted();
    return 0;
  }

  // Lives until the process ends; the start-up thread may still use it.
  auto* window = new AppWindow(*web + "/loading.html");
  window->run_when_visible([&service, window] { run_startup(service, window); });
  run_main_loop();
  return 0;
}

}  // namespace

int main() {
  quorlen::shell::make_standard_streams_safe();
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The service outlives main: its server, request and job threads are
  // never joined and end with the process.
  auto* service = new quorlen::service::Service();
  const int status = run(*service);
  std::fflush(nullptr);
  std::_Exit(status);
}
