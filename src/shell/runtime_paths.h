// Runtime locations: the web directory, the executable search path that
// makes ffmpeg/ffprobe reachable, and the loopback port of the service.
//
// Thread safety: ensure_ffmpeg_on_path() writes the process environment and
// must run before any other thread reads PATH (start-up does it before the
// engine is built and the server starts). The other functions only read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::shell {

// "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", in this order.
extern const std::vector<std::string> FIXED_INSTALL_DIRS;

// First port of the service's range and the number of ports tried.
constexpr int DEFAULT_START_PORT = 8888;
constexpr int DEFAULT_PORT_ATTEMPTS = 10;

// The web directory under the resource base directory, or nothing (after
// printing "❌ Error: Web directory not found at {path}"). Located anew at
// every call (the service's page route asks at every request).
std::optional<std::string> web_dir();

namespace detail {

// The candidate directories in insertion order: in a packaged run the
// executable's directory and then the unpack directory; then the fixed
// install directories.
std::vector<std::string> path_candidates(bool packaged, const std::string& executable_dir,
                                         const std::string& unpack_dir);

// Pure form of the search-path extension: `path_text` is the current PATH
// (empty = unset or empty → no entries), split at ':'; each candidate that is
// not already an entry (exact text, counting earlier insertions) and for which
// `is_directory` answers true is inserted in front. Existing entries, their
// order and empty entries are kept. Returns the new PATH text.
std::string extended_search_path(const std::string& path_text, const std::vector<std::string>& candidates,
                                 const std::function<bool(const std::string&)>& is_directory);

// True when `name` is an executable regular file in one of the entries of
// `path_text` (an empty entry means the current directory).
bool find_on_path(const std::string& name, const std::string& path_text);

// Extends PATH of this process with the candidates of this run (see above),
// then prints "⚠️  ffmpeg/ffprobe not found on PATH — ..." when either tool is
// still missing. Never throws on a missing tool.
void ensure_ffmpeg_on_path();

}  // namespace detail

// The first port in [start_port, start_port + max_attempts) that an IPv4 TCP
// socket can bind on 127.0.0.1 (no socket options set; the socket is closed
// again at once), or nothing when none can.
std::optional<int> find_free_port(int start_port = DEFAULT_START_PORT, int max_attempts = DEFAULT_PORT_ATTEMPTS);

}  // namespace quorlen::shell
