// Child processes through posix_spawnp: the program is looked up on PATH at
// call time, standard input is /dev/null and both output pipes are drained
// with poll() until the child closes them, so a child that prints more than a
// pipe buffer never blocks.
#include "process_runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace quorlen {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Close-on-exec on both ends, so a child spawned concurrently by another
// thread never holds a write end open (which would keep us from seeing EOF).
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ProcessError(std::string("cannot create a pipe: ") + std::strerror(errno), -1, {}, {});
  }
  Pipe p;
  p.read_end = Fd(fds[0]);
  p.write_end = Fd(fds[1]);
  return p;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The command as one line for messages: arguments holding blanks or quotes
// are single-quoted.
std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\") == std::string::npos;
    if (plain) {
      text += arg;
    } else {
      text += '\'';
      for (char c : arg) {
        if (c == '\'') text += "'\\''";
        else text += c;
      }
      text += '\'';
    }
  }
  return text;
}

// Reads both pipes until each reports end of file.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> chunk;
  int open = 2;
  while (open > 0) {
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ProcessError(std::string("cannot wait for child output: ") + std::strerror(errno), -1, out, err);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (n > 0) {
        sinks[i]->append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll() ignores negative descriptors
        --open;
      }
    }
  }
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) {
    throw ProcessError("cannot start a process without a program name", -1, {}, {});
  }
  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();

  SpawnActions actions;
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write_end.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write_end.get(), STDERR_FILENO);
  // The child gets the three standard streams and nothing else of ours
  // (sockets or files another thread opened without close-on-exec).
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) {
    throw ProcessError(std::string("cannot prepare child process: ") + std::strerror(rc), -1, {}, {});
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (rc != 0) {
    throw ProcessError(std::string(std::strerror(rc)) + ": '" + argv.front() + "'", -1, {}, {});
  }
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  ProcessOutput result;
  try {
    drain(out_pipe.read_end.get(), err_pipe.read_end.get(), result.out, result.err);
  } catch (...) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw;
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw ProcessError(std::string("cannot wait for '") + argv.front() + "': " + std::strerror(errno), -1,
                         std::move(result.out), std::move(result.err));
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
    if (result.exit_status != 0) {
      throw ProcessError("Command '" + command_text(argv) + "' returned non-zero exit status " +
                             std::to_string(result.exit_status) + ".",
                         result.exit_status, std::move(result.out), std::move(result.err));
    }
    return result;
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.exit_status = -sig;
  throw ProcessError("Command '" + command_text(argv) + "' died with signal " + std::to_string(sig) + ".",
                     result.exit_status, std::move(result.out), std::move(result.err));
}

}  // namespace quorlen
