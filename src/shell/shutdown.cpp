#include "shell/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/base/process_runner.h"
#include "service/service.h"

namespace quorlen::shell {

namespace {

std::string private_dir;               // written once on the main thread, before other threads
std::optional<std::string> inherited;  // likewise

int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

bool make_private_temp_dir() noexcept {
  try {
    if (const char* t = std::getenv("TMPDIR"); t) inherited = std::string(t);
    const std::string base = inherited && !inherited->empty() ? *inherited : "/tmp";
    std::string pattern = base + "/quorlen-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return false;  // mode 0700
    private_dir = buffer.data();
    ::setenv("TMPDIR", private_dir.c_str(), 1);
    return true;
  } catch (...) {
    return false;
  }
}

const std::string& private_temp_dir() noexcept { return private_dir; }
const std::optional<std::string>& inherited_tmpdir() noexcept { return inherited; }

void remove_private_temp_dir() noexcept {
  if (private_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(private_dir, ec);
}

void watch_stop_signals(std::function<void(int)> on_signal) {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0)
    return;  // without a pipe the signals keep their default: ending the process
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : STOP_SIGNALS) ::sigaction(sig, &action, nullptr);
  std::thread([on_signal = std::move(on_signal)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(signal_pipe[0], &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    on_signal(byte);
  }).detach();
}

void shut_down(service::Service& service) noexcept {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the first caller ends the process
  }
  // Children first, so nothing more is spawned; then every job's in-process
  // work is cancelled at its next checkpoint and its worker removes its files.
  stop_all_processes();
  try {
    service.jobs.cancel_all(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(SHUTDOWN_WAIT_SECONDS)));
  } catch (...) {
  }
  service.files.remove_all();
  remove_private_temp_dir();
}

}  // namespace quorlen::shell
