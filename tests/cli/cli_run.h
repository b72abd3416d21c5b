// Runs the real quorlen-cli executable as a child process for the tests:
// to its end (exit status and both streams), in the background (to
// interrupt it), or on a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/locations.h"

extern char** environ;

namespace quorlen::testing {

inline std::string cli_path() { return quorlen::testing::build_dir() + "/quorlen-cli"; }

struct CliResult {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out, err;
};

inline int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// A child with its standard output and error on pipes.
class CliProcess {
 public:
  // argv[0] is the program; `cwd` empty = this process's directory.
  explicit CliProcess(const std::vector<std::string>& argv, const std::string& cwd = "") {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~CliProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Reads both streams until standard error holds `text` (true) or the
  // child closes its streams or `timeout` passes (false).
  bool wait_for_err(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (result_.err.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !pump(100)) return result_.err.find(text) != std::string::npos;
    }
    return true;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads to the end and reaps the child.
  CliResult finish() {
    while (pump(1000)) {
    }
    result_.status = wait();
    return result_;
  }

 private:
  // One poll round; false once both streams are closed.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_open_ ? out_fd_ : -1, POLLIN, 0}, {err_open_ ? err_fd_ : -1, POLLIN, 0}};
    if (!out_open_ && !err_open_) return false;
    if (::poll(fds, 2, timeout_ms) < 0) return false;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0)
        (k == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
      else
        (k == 0 ? out_open_ : err_open_) = false;
    }
    return out_open_ || err_open_;
  }
  int wait() {
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    return decode_status(raw);
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_open_ = true, err_open_ = true;
  CliResult result_;
};

// The JSON objects of `text`, one a line (empty lines skipped). Throws, and
// so fails the test, on a line that is not JSON.
inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Runs quorlen-cli with `args` to its end.
inline CliResult run_cli(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv = {cli_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return CliProcess(argv, cwd).finish();
}

// Runs quorlen-cli with `args` on a pseudo-terminal (its standard output
// and error both) and returns everything it wrote there.
inline CliResult run_cli_on_terminal(const std::vector<std::string>& args) {
  int master = -1;
  std::vector<std::string> argv = {cli_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  cargs.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  CliResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ::close(master);
  r.status = decode_status(raw);
  return r;
}

}  // namespace quorlen::testing
