// Child processes: the program is looked up on PATH at call time, standard
// input is /dev/null or a pipe the caller feeds, and the output pipes are
// drained with poll() until the children close them (the input written in
// the same loop), so a child that prints more than a pipe buffer never
// blocks. A pipeline's children are joined by pipes of their own. Each child runs in a process group of its
// own and is killed by the kernel when the thread that started it goes (the whole process ending included), so no child
// outlives the application. The poll wakes every few milliseconds to see whether the job it runs for has been
// cancelled.
#include "engine/base/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/job_context.h"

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
        if (c == '\'')
          text += "'\\''";
        else
          text += c;
      }
      text += '\'';
    }
  }
  return text;
}

constexpr int WATCH_INTERVAL_MS = 50;                        // between looks at the job while a child runs
constexpr auto KILL_GRACE = std::chrono::milliseconds(300);  // SIGTERM to SIGKILL of a cancelled child
constexpr int PROGRESS_FD = 3;                               // the child's end of the progress pipe

bool job_cancelled() {
  const JobContext* job = current_job();
  return job && job->cancelled();
}

// ffmpeg's "-progress" lines: key=value; out_time_us is the output time in
// microseconds ("N/A" before the first frame).
class ProgressReader {
 public:
  explicit ProgressReader(double duration_s) : duration_s_(duration_s) {}
  void take(const char* data, std::size_t n) {
    pending_.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      line(std::string_view(pending_).substr(start, nl - start));
    pending_.erase(0, start);
    if (pending_.size() > 4096) pending_.clear();  // not ffmpeg's progress: ignore
  }

 private:
  void line(std::string_view text) {
    constexpr std::string_view KEY = "out_time_us=";
    if (text.substr(0, KEY.size()) != KEY || !(duration_s_ > 0.0)) return;
    text.remove_prefix(KEY.size());
    long long us = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), us);
    if (ec != std::errc() || us < 0) return;
    report_progress(static_cast<double>(us) / 1e6 / duration_s_);
  }
  const double duration_s_;
  std::string pending_;
};

// The child's standard input, fed from RunOptions::write_input through a
// buffer: the parent's end is non-blocking, so a full pipe never stalls
// the draining of the outputs.
class InputFeed {
 public:
  InputFeed(Fd fd, const std::function<std::size_t(char*, std::size_t)>& source)
      : fd_(std::move(fd)), source_(source) {}
  int fd() const { return fd_.get(); }
  // The pipe has room (or its reader has gone): writes what is pending,
  // asking the source for more first when nothing is. Returns false once
  // the input has ended, by the source or by the child closing its end.
  bool feed() {
    if (head_ == tail_) {
      head_ = 0;
      tail_ = source_(buffer_.data(), buffer_.size());
      if (tail_ == 0) {
        fd_.reset();
        return false;
      }
    }
    const ssize_t n = ::write(fd_.get(), buffer_.data() + head_, tail_ - head_);
    if (n > 0) {
      head_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      fd_.reset();  // EPIPE: the child stopped reading; its exit status tells why
      return false;
    }
    return true;
  }

 private:
  Fd fd_;
  const std::function<std::size_t(char*, std::size_t)>& source_;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::size_t head_ = 0, tail_ = 0;
};

// Reads the pipes (the progress pipe only when `progress_fd` >= 0) until each
// reports end of file, feeding `input` (when given) meanwhile; standard
// output goes to `take_out` when given, else into `out`, and the standard
// error of command i into errs[i]. `closed_order` gets the indices of the
// error pipes in the order they ended (a command's error pipe ends when it
// does). Returns false when the current job was cancelled first; the
// children may then still be running.
bool drain(int out_fd, const std::vector<int>& err_fds, int progress_fd, ProgressReader* progress, InputFeed* input,
           const std::function<void(const char*, std::size_t)>& take_out, std::string& out,
           std::vector<std::string>& errs, std::vector<std::size_t>& closed_order) {
  constexpr std::size_t OUT = 0, PROGRESS = 1, FIRST_ERR = 2;
  std::vector<pollfd> fds{pollfd{out_fd, POLLIN, 0}, pollfd{progress_fd, POLLIN, 0}};
  for (const int fd : err_fds) fds.push_back(pollfd{fd, POLLIN, 0});
  fds.push_back(pollfd{input ? input->fd() : -1, POLLOUT, 0});  // last: the only one written
  const std::size_t readable = fds.size() - 1;
  std::array<char, 65536> chunk;
  std::size_t open = 1 + (progress_fd >= 0 ? 1 : 0) + err_fds.size();
  while (open > 0) {
    if (job_cancelled()) return false;
    int ready = ::poll(fds.data(), fds.size(), WATCH_INTERVAL_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ProcessError(std::string("cannot wait for child output: ") + std::strerror(errno), -1, out, {});
    }
    for (std::size_t i = 0; i < readable; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        if (i == OUT && take_out)
          take_out(chunk.data(), size);
        else if (i == OUT)
          out.append(chunk.data(), size);
        else if (i == PROGRESS)
          progress->take(chunk.data(), size);
        else
          errs[i - FIRST_ERR].append(chunk.data(), size);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll() ignores negative descriptors
        --open;
        if (i >= FIRST_ERR) closed_order.push_back(i - FIRST_ERR);
      }
    }
    pollfd& in = fds.back();
    if (in.fd >= 0 && in.revents != 0 && !input->feed()) in.fd = -1;
  }
  return true;
}

// Keeps SIGPIPE blocked on this thread while a child's input is written, so
// that a child closing its input early gives EPIPE rather than ending the
// application; a SIGPIPE raised meanwhile is taken off again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    if (!sigismember(&old_, SIGPIPE) && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec now{0, 0};
      ::sigtimedwait(&pipe_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
};

// A larger pipe buffer for bulk audio (fewer wake-ups); the default stays
// where the system refuses.
void widen_pipe(int fd) { ::fcntl(fd, F_SETPIPE_SZ, 1 << 20); }

bool is_ffmpeg(const std::string& program) {
  const std::size_t slash = program.rfind('/');
  return program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "ffmpeg") == 0;
}

// Children still running, so that stop_all_processes() can reach them. A
// pid leaves the set before it is reaped, so a killed pid is never one the
// system has handed out again.
std::mutex children_mutex;
std::set<pid_t> children;  // guarded by children_mutex
bool stopping = false;     // guarded by children_mutex

void forget_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(children_mutex);
  children.erase(pid);
}

// Ends cancelled children's process groups (SIGTERM, then SIGKILL after a
// grace period) and reaps the children.
void end_children(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    forget_child(pid);
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);  // in case it had not yet made its group
  }
  const auto deadline = std::chrono::steady_clock::now() + KILL_GRACE;
  std::vector<pid_t> running = pids;
  while (!running.empty()) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    for (auto it = running.begin(); it != running.end();) {
      const pid_t pid = *it;
      int status = 0;
      if (late) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        it = running.erase(it);
        continue;
      }
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      it = (r == pid || (r < 0 && errno != EINTR)) ? running.erase(it) : it + 1;
    }
    if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Kills children at once (an error on our side) and reaps them.
void kill_children(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    forget_child(pid);
    ::kill(pid, SIGKILL);
  }
  for (const pid_t pid : pids) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
}

struct ChildSetup {
  char* const* argv;
  int in_fd;  // -1: /dev/null
  int out_fd;
  int err_fd;
  int progress_fd;  // -1: none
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
  const int in_fd = setup->in_fd >= 0 ? setup->in_fd : ::open("/dev/null", O_RDONLY);
  if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(setup->out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(setup->err_fd, STDERR_FILENO) < 0) {
    setup->exec_errno = errno;
    ::_exit(127);
  }
  if (setup->progress_fd >= 0 && ::dup2(setup->progress_fd, PROGRESS_FD) < 0) {
    setup->exec_errno = errno;
    ::_exit(127);
  }
  // The child gets the three standard streams (and the progress pipe) and
  // nothing else of ours (sockets or files another thread opened without
  // close-on-exec).
  ::close_range(setup->progress_fd >= 0 ? PROGRESS_FD + 1 : STDERR_FILENO + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(setup->argv[0], setup->argv);
  setup->exec_errno = errno;
  ::_exit(127);
}

constexpr std::size_t CHILD_STACK_BYTES = 256 * 1024;

// Starts argv[0] with its input on `in_fd` (-1: /dev/null) and its output
// on the two pipes' write ends, and records it as running. Throws
// ProcessError when it cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd, int progress_fd) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char> stack(CHILD_STACK_BYTES);
  // The stack grows down from its end, aligned down to 16 bytes.
  char* const end = stack.data() + stack.size();
  char* const top = end - (reinterpret_cast<std::uintptr_t>(end) & std::uintptr_t{15});
  ChildSetup setup{args.data(), in_fd, out_fd, err_fd, progress_fd, ::getpid()};

  std::lock_guard<std::mutex> lock(children_mutex);
  if (stopping) throw ProcessError("cannot start '" + argv.front() + "': the application is stopping", -1, {}, {});
  // Every signal stays blocked in this thread until the child has exec'd,
  // so none is handled on the child's side of the shared memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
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

ProcessOutput run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  return run_pipeline({argv}, options);
}

ProcessOutput run_pipeline(const std::vector<std::vector<std::string>>& commands, const RunOptions& options) {
  if (commands.empty()) throw ProcessError("cannot start a pipeline without a command", -1, {}, {});
  for (const auto& argv : commands) {
    if (argv.empty() || argv.front().empty()) {
      throw ProcessError("cannot start a process without a program name", -1, {}, {});
    }
  }
  throw_if_cancelled();
  const std::size_t count = commands.size();
  const std::vector<std::string>& last = commands.back();
  const bool with_progress = options.expected_duration_s && is_ffmpeg(last.front());
  std::vector<std::string> last_command = last;
  if (with_progress)
    last_command.insert(last_command.begin() + 1, {"-progress", "pipe:" + std::to_string(PROGRESS_FD)});

  Pipe out_pipe = make_pipe();
  std::vector<Pipe> err_pipes;
  for (std::size_t i = 0; i < count; ++i) err_pipes.push_back(make_pipe());
  std::vector<Pipe> links;  // links[i]: command i's output to command i + 1's input
  for (std::size_t i = 0; i + 1 < count; ++i) {
    links.push_back(make_pipe());
    widen_pipe(links.back().write_end.get());
  }
  Pipe progress_pipe;
  if (with_progress) progress_pipe = make_pipe();
  Pipe in_pipe;
  std::optional<SigpipeBlock> sigpipe_blocked;
  if (options.write_input) {
    in_pipe = make_pipe();
    widen_pipe(in_pipe.write_end.get());
    if (::fcntl(in_pipe.write_end.get(), F_SETFL, O_NONBLOCK) != 0)
      throw ProcessError(std::string("cannot set up a pipe: ") + std::strerror(errno), -1, {}, {});
    sigpipe_blocked.emplace();
  }
  if (options.read_output) widen_pipe(out_pipe.read_end.get());

  // Each pipe end this process holds for a child is closed once that child
  // has it, so that every reader sees the end of its input when its writer
  // ends.
  std::vector<pid_t> pids;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const bool first = i == 0, final = i + 1 == count;
      const int in_fd = first ? (options.write_input ? in_pipe.read_end.get() : -1) : links[i - 1].read_end.get();
      const int out_fd = final ? out_pipe.write_end.get() : links[i].write_end.get();
      pids.push_back(spawn_child(final ? last_command : commands[i], in_fd, out_fd, err_pipes[i].write_end.get(),
                                 final && with_progress ? progress_pipe.write_end.get() : -1));
      if (first) in_pipe.read_end.reset();
      if (!first) links[i - 1].read_end.reset();
      if (!final) links[i].write_end.reset();
      err_pipes[i].write_end.reset();
    }
  } catch (...) {
    kill_children(pids);
    throw;
  }
  out_pipe.write_end.reset();
  progress_pipe.write_end.reset();

  ProcessOutput result;
  std::vector<int> err_fds(count);
  for (std::size_t i = 0; i < count; ++i) err_fds[i] = err_pipes[i].read_end.get();
  std::vector<std::string> errs(count);
  std::vector<std::size_t> ended;  // commands in the order they closed their error output
  std::optional<ProgressReader> progress;
  if (with_progress) progress.emplace(*options.expected_duration_s);
  std::optional<InputFeed> input;
  if (options.write_input) input.emplace(std::move(in_pipe.write_end), options.write_input);
  bool finished = false;
  try {
    finished = drain(out_pipe.read_end.get(), err_fds, progress_pipe.read_end.get(), progress ? &*progress : nullptr,
                     input ? &*input : nullptr, options.read_output, result.out, errs, ended);
  } catch (...) {
    kill_children(pids);
    throw;
  }
  input.reset();  // the children have closed their outputs: whatever is not read stays unread
  if (!finished) {
    end_children(pids);
    throw OperationCancelled();
  }
  for (const std::string& text : errs) result.err += text;

  std::vector<int> statuses(count, 0);
  std::optional<std::string> wait_error;
  for (std::size_t i = 0; i < count; ++i) {
    forget_child(pids[i]);
    while (::waitpid(pids[i], &statuses[i], 0) < 0) {
      if (errno != EINTR) {
        if (!wait_error)
          wait_error = std::string("cannot wait for '") + commands[i].front() + "': " + std::strerror(errno);
        statuses[i] = 0;
        break;
      }
    }
  }
  if (wait_error) throw ProcessError(*wait_error, -1, std::move(result.out), std::move(result.err));
  // Of the commands that failed, the one that ended first is named: a
  // command ending early makes its neighbours fail after it (an early
  // end of input, or a reader gone).
  auto failed = [&](std::size_t i) { return !WIFEXITED(statuses[i]) || WEXITSTATUS(statuses[i]) != 0; };
  for (std::size_t i = 0; i < count; ++i)
    if (std::find(ended.begin(), ended.end(), i) == ended.end()) ended.push_back(i);
  const auto culprit = std::find_if(ended.begin(), ended.end(), failed);
  const int last_status = statuses.back();
  result.exit_status = WIFEXITED(last_status) ? WEXITSTATUS(last_status) : -WTERMSIG(last_status);
  if (culprit == ended.end()) return result;
  const int status = statuses[*culprit];
  const std::string command = command_text(commands[*culprit]);
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    throw ProcessError("Command '" + command + "' returned non-zero exit status " + std::to_string(code) + ".", code,
                       std::move(result.out), std::move(result.err));
  }
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  throw ProcessError("Command '" + command + "' died with signal " + std::to_string(sig) + ".", -sig,
                     std::move(result.out), std::move(result.err));
}

}  // namespace quorlen
