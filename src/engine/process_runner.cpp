// Child processes: the program is looked up on PATH at call time, standard
// input is /dev/null and both output pipes are drained with poll() until the
// child closes them, so a child that prints more than a pipe buffer never
// blocks. Each child runs in a process group of its own and is killed by the
// kernel when the thread that started it goes (the whole process ending
// included), so no child outlives the application.
#include "process_runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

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


// Children still running, so that stop_all_processes() can reach them. A
// pid leaves the set before it is reaped, so a killed pid is never one the
// system has handed out again.
std::mutex children_mutex;
std::set<pid_t> children;   // guarded by children_mutex
bool stopping = false;      // guarded by children_mutex

void forget_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(children_mutex);
  children.erase(pid);
}

struct ChildSetup {
  char* const* argv;
  int out_fd;
  int err_fd;
  pid_t parent;
  int exec_errno = 0;  // written by the child when exec fails (memory is shared until exec)
};

// Runs in the child, in the parent's memory, until exec: system calls only.
int child_main(void* arg) {
  auto* setup = static_cast<ChildSetup*>(arg);
  // No handler of the parent may run here, and nothing the parent ignores or
  // blocks (SIGPIPE, say) is passed on to the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup->parent) ::_exit(127);
  ::setpgid(0, 0);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(setup->out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(setup->err_fd, STDERR_FILENO) < 0) {
    setup->exec_errno = errno;
    ::_exit(127);
  }
  // The child gets the three standard streams and nothing else of ours
  // (sockets or files another thread opened without close-on-exec).
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(setup->argv[0], setup->argv);
  setup->exec_errno = errno;
  ::_exit(127);
}

constexpr std::size_t CHILD_STACK_BYTES = 256 * 1024;

// Starts argv[0] with its output on the two pipes' write ends and records
// it as running. Throws ProcessError when it cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char> stack(CHILD_STACK_BYTES);
  auto top = reinterpret_cast<std::uintptr_t>(stack.data() + stack.size()) & ~std::uintptr_t{15};
  ChildSetup setup{args.data(), out_fd, err_fd, ::getpid()};

  std::lock_guard<std::mutex> lock(children_mutex);
  if (stopping) throw ProcessError("cannot start '" + argv.front() + "': the application is stopping", -1, {}, {});
  // Every signal stays blocked in this thread until the child has exec'd,
  // so none is handled on the child's side of the shared memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(child_main, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw ProcessError(std::string(std::strerror(clone_errno)) + ": '" + argv.front() + "'", -1, {}, {});
  if (setup.exec_errno != 0) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw ProcessError(std::string(std::strerror(setup.exec_errno)) + ": '" + argv.front() + "'", -1, {}, {});
  }
  children.insert(pid);
  return pid;
}

}  // namespace

void stop_all_processes() noexcept {
  std::lock_guard<std::mutex> lock(children_mutex);
  stopping = true;
  for (pid_t pid : children) {
    ::kill(-pid, SIGKILL);  // its process group
    ::kill(pid, SIGKILL);   // in case it had not yet made its group
  }
}

ProcessOutput run_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) {
    throw ProcessError("cannot start a process without a program name", -1, {}, {});
  }
  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();

  const pid_t pid = spawn_child(argv, out_pipe.write_end.get(), err_pipe.write_end.get());
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  ProcessOutput result;
  try {
    drain(out_pipe.read_end.get(), err_pipe.read_end.get(), result.out, result.err);
  } catch (...) {
    forget_child(pid);
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw;
  }

  forget_child(pid);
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
