// Test harness: runs the real quorlen executable as a child process with a
// controlled environment, collects its standard output as it arrives, and
// lays out packaged copies of the application in scratch directories.
// Header-only: for targets that link cpp-httplib.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/files.h"
#include "support/locations.h"
#include "support/processes.h"
#include "support/wav_bytes.h"

namespace quorlen::testing {

namespace fs = std::filesystem;

// A "default browser" for child processes: XDG directories under `root`
// whose handler for http(s) URLs appends each URL to opened_file().
class RecordingBrowser {
 public:
  explicit RecordingBrowser(const std::string& root) : root_(root) {
    write_file_bytes(root_ + "/record.sh", "#!/bin/sh\necho \"$1\" >> '" + opened_file() +
                                               "'\necho \"${TMPDIR-unset}\" >> '" + root_ + "/tmpdirs.txt'\n");
    fs::permissions(root_ + "/record.sh", fs::perms::owner_all);
    write_file_bytes(root_ + "/data/applications/quorlen-test-browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + root_ +
                         "/record.sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write_file_bytes(root_ + "/config/mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/http=quorlen-test-browser.desktop\n"
                     "x-scheme-handler/https=quorlen-test-browser.desktop\n");
  }
  std::string opened_file() const { return root_ + "/opened.txt"; }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // TMPDIR as each opened browser saw it ("unset" when it had none).
  std::vector<std::string> tmpdirs() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ + "/tmpdirs.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::map<std::string, std::string> environment() const {
    return {{"XDG_DATA_HOME", root_ + "/data"},
            // The system's data stays visible (the MIME database, for one);
            // the default-application choice of XDG_CONFIG_HOME wins.
            {"XDG_DATA_DIRS", root_ + "/data:/usr/local/share:/usr/share"},
            {"XDG_CONFIG_HOME", root_ + "/config"},
            {"XDG_CONFIG_DIRS", root_ + "/config"},
            {"XDG_CACHE_HOME", root_ + "/cache"}};
  }

 private:
  std::string root_;
};

// A copy of the executable in `dir`, with web/ and models/ as asked: the
// layout of an installed application.
struct PackagedLayout {
  std::string executable;
  std::string web;
  std::string models;
};

inline PackagedLayout make_packaged_layout(const std::string& dir, bool with_web, bool with_model,
                                           const std::string& index_html = "") {
  PackagedLayout layout;
  fs::create_directories(dir);
  layout.executable = dir + "/quorlen";
  fs::copy_file(quorlen::testing::build_dir() + "/quorlen", layout.executable, fs::copy_options::overwrite_existing);
  fs::permissions(layout.executable, fs::perms::owner_all);
  layout.models = dir + "/models";
  fs::create_directories(layout.models);
  if (with_model)
    fs::create_directory_symlink(quorlen::testing::source_dir() + "/models/silero-vad", layout.models + "/silero-vad");
  if (with_web) {
    layout.web = dir + "/web";
    fs::create_directories(layout.web);
    fs::copy_file(quorlen::testing::source_dir() + "/web/loading.html", layout.web + "/loading.html");
    if (!index_html.empty()) write_file_bytes(layout.web + "/index.html", index_html);
  }
  return layout;
}

// A long recording for a processing job, as 16-bit mono WAV bytes at 48 kHz:
// bursts of noise a few hundred milliseconds long between quieter pauses.
inline std::string long_recording(int seconds) {
  constexpr int RATE = 48000;
  const uint32_t frames = static_cast<uint32_t>(seconds) * RATE;
  std::string wav = wav16_header(1, RATE, frames);
  uint32_t state = 12345;
  for (uint32_t i = 0; i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = static_cast<int32_t>(state) / 2147483648.0;
    const bool burst = (i / (RATE / 4)) % 3 != 2;
    const auto v = static_cast<int16_t>(noise * (burst ? 8000.0 : 300.0));
    wav += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    wav += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return wav;
}

// The text between "TOKEN=[" and "]" of the test page.
inline std::string page_token(const std::string& body) {
  const std::string open = "TOKEN=[";
  std::size_t a = body.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  std::size_t b = body.find(']', a);
  return b == std::string::npos ? std::string() : body.substr(a, b - a);
}

// Long enough that the processing chain's ffmpeg runs for a few seconds.
constexpr int LONG_RECORDING_SECONDS = 600;

// How long a test waits for what follows a stop or a start's last step
// (the exit, the children gone, a line printed, the browser called): far
// more than it takes on a loaded machine; a wait ends as soon as its event
// has come.
constexpr double EVENT_SECONDS = 60.0;

// Starts a processing job of `wav` on the application at `port`, whose page
// carries its token between "TOKEN=[" and "]". Answers "202", or what went
// wrong; the token and the job's id go to `token` and `job_id` when given.
inline std::string start_processing_job(int port, const std::string& wav, std::string* token_out = nullptr,
                                        std::string* job_id = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60);
  client.set_write_timeout(60);
  auto page = client.Get("/");
  if (!page) return "no page";
  const std::string token = page_token(page->body);
  httplib::MultipartFormDataItems items{{"file", wav, "long.wav", "audio/wav"}};
  auto started = client.Post("/api/process-voice/start", {{"X-App-Token", token}}, items);
  if (!started) return "no answer";
  if (started->status != 202) return std::to_string(started->status) + " " + started->body;
  if (token_out) *token_out = token;
  if (job_id) *job_id = nlohmann::json::parse(started->body).value("job_id", "");
  return "202";
}

// The running application. Output is collected on a reader thread.
class ChildApp {
 public:
  struct Options {
    std::string executable = quorlen::testing::build_dir() + "/quorlen";
    std::map<std::string, std::string> set_env;
    std::vector<std::string> unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    bool close_standard_streams = false;  // start with descriptors 1 and 2 closed
  };

  explicit ChildApp(const Options& options) {
    // Everything the child needs is built here: after fork() it only makes
    // system calls.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [k, v] : options.set_env) env[k] = v;
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [k, v] : env) env_text.push_back(k + '=' + v);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = options.executable;
    char* argv[] = {exe.data(), nullptr};
    const bool close_streams = options.close_standard_streams;

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(null_fd, 0);
      if (close_streams) {
        ::close(1);
        ::close(2);
      } else {
        ::dup2(out[1], 1);
        ::dup2(null_fd, 2);
      }
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(null_fd);
    ::close(out[1]);
    read_fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      eof_ = true;
      changed_.notify_all();
    });
  }

  // Kills the application and its process group while it is still there
  // to be reaped: once reaped, its pid (and group id) may belong to another
  // process at any moment, so nothing is sent to it after that.
  ~ChildApp() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  pid_t pid() const { return pid_; }

  std::string output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // Waits until the output contains `text`; false on timeout or end of output.
  bool wait_for(const std::string& text, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return output_.find(text) != std::string::npos || eof_;
    }) && output_.find(text) != std::string::npos;
  }

  // The port of "✅ Server started: http://127.0.0.1:<port>", waiting for it.
  std::optional<int> wait_for_port(double seconds) {
    if (!wait_for("✅ Server started: http://127.0.0.1:", seconds)) return std::nullopt;
    return wait_for_port_line();
  }

  void interrupt() { ::kill(pid_, SIGINT); }
  void send_signal(int sig) { ::kill(pid_, sig); }

  // Waits for the process to end; its exit status, or nothing (signal,
  // timeout).
  std::optional<int> wait_exit(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (reader_.joinable()) reader_.join();
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    exited_ = true;
    return false;
  }

 private:
  std::optional<int> wait_for_port_line() {
    for (int i = 0; i < 100; ++i) {
      std::smatch m;
      const std::string out = output();
      static const std::regex re("✅ Server started: http://127\\.0\\.0\\.1:([0-9]+)\n");
      if (std::regex_search(out, m, re)) return std::stoi(m[1].str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  bool exited_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
};

}  // namespace quorlen::testing
