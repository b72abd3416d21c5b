/*
 * Tests the search path handling and the free-port search. The path tests first run the extension
 * on plain strings with a made-up set of existing directories, then on the process's real PATH,
 * where the expected value is worked out from the directories this machine has. The port tests use
 * real loopback sockets: they find a run of ports that can be bound, occupy some of them, and
 * compare what the search returns. Ports in TIME_WAIT and ports with a listener are set up
 * separately, because the search has to treat them differently.
 */
#include "shell/runtime_paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

using quorlen::shell::detail::extended_search_path;
using quorlen::shell::detail::path_candidates;

// One row of the table: `existing` takes the place of the file system, and the order of
// `candidates` matters because each one added goes in front of those before it.
struct PathCase {
  const char* name;
  std::string path;
  std::vector<std::string> candidates;
  std::set<std::string> existing;
  std::string expected;
};

TEST(SearchPath, TableOfCases) {
  const std::vector<std::string> fixed = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  const std::vector<std::string> packaged = {"/app/bin", "/app/unpack", "/opt/homebrew/bin", "/usr/local/bin",
                                             "/opt/local/bin"};
  // Holds the fixed directories as well as the two packaged ones, so it serves rows with either
  // candidate list.
  const std::set<std::string> all(packaged.begin(), packaged.end());
  const std::vector<PathCase> cases = {
      {"every candidate exists, none present: last candidate ends first", "/usr/bin:/bin", packaged, all,
       "/opt/local/bin:/usr/local/bin:/opt/homebrew/bin:/app/unpack:/app/bin:/usr/bin:/bin"},
      {"missing candidates are not added", "/usr/bin", fixed, {"/usr/local/bin"}, "/usr/local/bin:/usr/bin"},
      {"no candidate exists", "/usr/bin:/bin", fixed, {}, "/usr/bin:/bin"},
      {"present candidate keeps its place", "/usr/bin:/usr/local/bin:/bin", fixed, all,
       "/opt/local/bin:/opt/homebrew/bin:/usr/bin:/usr/local/bin:/bin"},
      {"empty PATH holds only the inserted candidates", "", fixed, all,
       "/opt/local/bin:/usr/local/bin:/opt/homebrew/bin"},
      {"empty PATH, nothing exists", "", fixed, {}, ""},
      {"empty entries and order are kept", "/a::/b:", fixed, {"/opt/local/bin"}, "/opt/local/bin:/a::/b:"},
      {"comparison is exact text (a trailing slash is another entry)",
       "/usr/local/bin/",
       fixed,
       {"/usr/local/bin"},
       "/usr/local/bin:/usr/local/bin/"},
      {"a candidate inserted earlier counts as present", "/x", {"/d", "/d"}, {"/d"}, "/d:/x"},
      {"the same candidate listed twice in PATH stays twice",
       "/usr/local/bin:/usr/local/bin",
       fixed,
       {"/usr/local/bin"},
       "/usr/local/bin:/usr/local/bin"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers from the row's set, never from the disk, so the results are the same on every
    // machine.
    const auto exists = [&](const std::string& d) { return c.existing.count(d) > 0; };
    const std::string once = extended_search_path(c.path, c.candidates, exists);
    EXPECT_EQ(once, c.expected);
    // A second extension leaves the result unchanged.
    EXPECT_EQ(extended_search_path(once, c.candidates, exists), once);
  }
}

TEST(SearchPath, CandidatesOfDevelopmentAndPackagedRuns) {
  // A development run leaves out both directories passed in, whatever they are.
  EXPECT_EQ(path_candidates(false, "/exe", "/unpack"),
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}));
  EXPECT_EQ(path_candidates(true, "/exe", "/unpack"),
            (std::vector<std::string>{"/exe", "/unpack", "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}));
}

TEST(SearchPath, EnsureOnProcessUsesRealDirectoriesAndIsIdempotent) {
  // With a single known entry as PATH, the result depends only on which fixed directories exist
  // here.
  const quorlen::testing::ScopedEnv path("PATH", "/nonexistent-quorlen-dir");
  quorlen::shell::detail::ensure_ffmpeg_on_path();
  // Copied into a string because the pointer from getenv may go stale once the second call below
  // changes the environment.
  const std::string first = std::getenv("PATH");
  // Only existing fixed directories were put in front; the old entry is last.
  std::string expected = "/nonexistent-quorlen-dir";
  // Prepending in list order reverses it: if only the first two exist, the result is
  // /usr/local/bin:/opt/homebrew/bin:/nonexistent-quorlen-dir.
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"})
    if (::access(d, F_OK) == 0) expected = std::string(d) + ":" + expected;
  EXPECT_EQ(first, expected);
  quorlen::shell::detail::ensure_ffmpeg_on_path();
  EXPECT_EQ(std::string(std::getenv("PATH")), first);
}

TEST(SearchPath, FindOnPath) {
  // The missing first directory must not end the search before /bin is tried.
  EXPECT_TRUE(quorlen::shell::detail::find_on_path("sh", "/nonexistent:/bin:/usr/bin"));
  EXPECT_FALSE(quorlen::shell::detail::find_on_path("sh", "/nonexistent"));
  EXPECT_FALSE(quorlen::shell::detail::find_on_path("sh", ""));
  // A directory of that name is not an executable.
  EXPECT_FALSE(quorlen::shell::detail::find_on_path("bin", "/"));
}

// A listening-free bound socket that occupies a loopback port.
class PortHolder {
 public:
  // SO_REUSEADDR is deliberately left unset: on Linux the bind then also fails for a port in
  // TIME_WAIT, which a later test relies on.
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// A run of `n` consecutive ports this test can hold, away from the
// service's range (other tests use 8888+ at the same time) and below the
// kernel's ephemeral ports (32768 and up by default), which the sockets of
// tests running alongside take at any moment.
int free_run(int n) {
  // The last base tried is 31942, so a run of four ends at 31945, still below the ephemeral range.
  for (int base = 20011; base < 32000; base += 97) {
    bool all = true;
    // Each temporary holder is destroyed at the end of its statement, so nothing stays reserved
    // when the base is returned.
    for (int p = base; p < base + n && all; ++p) all = PortHolder(p).held();
    if (all) return base;
  }
  // Callers catch this with ASSERT_GT(base, 0).
  return -1;
}

TEST(PortSearch, SkipsTakenPortsAndGivesUp) {
  const int base = free_run(4);
  ASSERT_GT(base, 0);
  // The second argument is how many ports to try, counting from the first.
  EXPECT_EQ(quorlen::shell::find_free_port(base, 4), base);
  {
    PortHolder first(base);
    ASSERT_TRUE(first.held());
    EXPECT_EQ(quorlen::shell::find_free_port(base, 4), base + 1);
    // These live until the block ends, so the ports stay taken while the later searches run.
    PortHolder second(base + 1), third(base + 2);
    EXPECT_EQ(quorlen::shell::find_free_port(base, 4), base + 3);
    PortHolder fourth(base + 3);
    EXPECT_EQ(quorlen::shell::find_free_port(base, 4), std::nullopt);
    // Three tries cover base to base + 2, all held; zero tries cover nothing.
    EXPECT_EQ(quorlen::shell::find_free_port(base, 3), std::nullopt);
    EXPECT_EQ(quorlen::shell::find_free_port(base, 0), std::nullopt);
  }
  // The search closes its sockets: the ports are free again afterwards.
  EXPECT_EQ(quorlen::shell::find_free_port(base, 4), base);
  EXPECT_TRUE(PortHolder(base).held());
}

// A socket on 127.0.0.1:port: listening (SO_REUSEADDR set, as servers do),
// or connected to such a listener.
int loopback_socket(int port, bool listening) {
  // The caller owns the returned descriptor and must close it; -1 means the bind, listen or
  // connect failed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool ok = listening ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0
                            : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PortSearch, PortInTimeWaitIsFreeAndListenedPortIsTaken) {
  const int base = free_run(1);
  ASSERT_GT(base, 0);
  {
    // The server's side closes first, so the port's connection lingers in
    // TIME_WAIT after everything is closed.
    const int listener = loopback_socket(base, true);
    ASSERT_GE(listener, 0);
    // Connecting before accept does not block this single thread, since the kernel completes the
    // handshake from the listener's backlog.
    const int client = loopback_socket(base, false);
    ASSERT_GE(client, 0);
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);
    // Gives the server's close time to reach the client, so that the server's end, which has the
    // tested port as its local port, is the one left in TIME_WAIT.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(client);
    ::close(listener);
  }
  // Checks the setup: without a lingering connection the next expectation would prove nothing
  // about TIME_WAIT.
  ASSERT_FALSE(PortHolder(base).held()) << "the port should linger in TIME_WAIT";
  EXPECT_EQ(quorlen::shell::find_free_port(base, 1), base);

  // This bind succeeds despite the lingering connection because loopback_socket sets SO_REUSEADDR.
  const int listener = loopback_socket(base, true);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(quorlen::shell::find_free_port(base, 1), std::nullopt);
  ::close(listener);
}

}  // namespace
