/*
 * Finds the web directory, extends PATH so that ffmpeg and ffprobe can be found, and picks a free
 * loopback port. ensure_ffmpeg_on_path() lists the candidate directories, puts the existing ones
 * in front of PATH, writes the result to the environment and then searches that same text for the
 * two tools. Its helpers take PATH as text, so it is the only function here that calls getenv() or
 * setenv().
 */
#include "shell/runtime_paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/base/resource_dir.h"

namespace quorlen::shell {

const std::vector<std::string> FIXED_INSTALL_DIRS = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};

namespace {

constexpr char LIST_SEPARATOR = ':';

std::vector<std::string> split_path(const std::string& text) {
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  std::size_t start = 0;
  for (;;) {
    std::size_t sep = text.find(LIST_SEPARATOR, start);
    // Empty entries are kept, since they mean the current directory: a::b gives a, an empty entry
    // and b, and a trailing colon gives an empty last entry. join_path() then restores the same
    // text.
    entries.push_back(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return entries;
}

std::string join_path(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += LIST_SEPARATOR;
    out += entries[i];
  }
  return out;
}

bool is_existing_directory(const std::string& path) {
  std::error_code ec;
  // With an error code, a path that is missing or cannot be examined counts as no directory
  // instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::string> web_dir() {
  // Located anew at every call; only existence is tested.
  const std::string path = (std::filesystem::path(quorlen::resource_base_dir()) / "web").string();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path;
  std::printf("❌ Error: Web directory not found at %s\n", path.c_str());
  std::fflush(stdout);
  return std::nullopt;
}

namespace detail {

std::vector<std::string> path_candidates(bool packaged, const std::string& executable_dir,
                                         const std::string& unpack_dir) {
  std::vector<std::string> candidates;
  if (packaged) {
    candidates.push_back(executable_dir);
    candidates.push_back(unpack_dir);
  }
  candidates.insert(candidates.end(), FIXED_INSTALL_DIRS.begin(), FIXED_INSTALL_DIRS.end());
  return candidates;
}

std::string extended_search_path(const std::string& path_text, const std::vector<std::string>& candidates,
                                 const std::function<bool(const std::string&)>& is_directory) {
  std::vector<std::string> entries = split_path(path_text);
  for (const std::string& candidate : candidates) {
    bool present = false;
    for (const std::string& entry : entries) {
      if (entry == candidate) {
        present = true;
        break;
      }
    }
    // Inserting at the front reverses the candidates: with PATH /usr/bin and the three fixed
    // directories present on disk, an unpackaged run gets
    // /opt/local/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin.
    if (!present && is_directory(candidate)) entries.insert(entries.begin(), candidate);
  }
  return join_path(entries);
}

bool find_on_path(const std::string& name, const std::string& path_text) {
  for (const std::string& entry : split_path(path_text)) {
    const std::string dir = entry.empty() ? std::string(".") : entry;
    const std::string file = dir + "/" + name;
    struct stat st {};
    // stat() follows links, so a link to a program counts. The regular-file test rules out a
    // directory, whose execute bit only means it can be entered.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return true;
  }
  return false;
}

void ensure_ffmpeg_on_path() {
  const bool packaged = quorlen::is_packaged_run();
  const auto candidates = path_candidates(packaged, quorlen::executable_dir(), quorlen::unpack_dir());
  // An unset PATH is treated as empty, so the new one holds only the candidates that exist.
  const char* current = std::getenv("PATH");
  const std::string updated = extended_search_path(current ? current : "", candidates, is_existing_directory);
  ::setenv("PATH", updated.c_str(), 1);
  if (!find_on_path("ffmpeg", updated) || !find_on_path("ffprobe", updated)) {
    std::printf(
        "⚠️  ffmpeg/ffprobe not found on PATH — audio loading will fail. Install ffmpeg (e.g. `brew install "
        "ffmpeg`).\n");
    std::fflush(stdout);
  }
}

}  // namespace detail

std::optional<int> find_free_port(int start_port, int max_attempts) {
  for (int port = start_port; port < start_port + max_attempts; ++port) {
    // Skipped before the cast to 16 bits, where 65536 would become 0, and binding port 0 takes any
    // free port instead of the one asked for. Skipped numbers still use up attempts: start 65530
    // with 10 attempts tries at most 65530 to 65535.
    if (port <= 0 || port > 65535) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As the server binds: a port whose earlier connections linger in
    // TIME_WAIT counts as free, one that something listens on stays taken.
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return std::nullopt;
}

}  // namespace quorlen::shell
