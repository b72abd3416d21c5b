// The home directory: $HOME when it names one, the password database's
// entry of the process's user otherwise.
#include "engine/base/home_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "engine/base/process_runner.h"
#include "support/scoped_env.h"

namespace {

using quorlen::testing::ScopedEnv;

// The home directory of the process's user as `getent passwd` prints it
// (name:password:uid:gid:comment:home:shell); "/" when it has no entry.
std::string database_home() {
  std::string line;
  try {
    line = quorlen::run_process({"getent", "passwd", std::to_string(::getuid())}).out;
  } catch (const quorlen::ProcessError&) {
    return "/";
  }
  std::size_t at = 0;
  for (int field = 0; field < 5; ++field) at = line.find(':', at) + 1;
  const std::string home = line.substr(at, line.find(':', at) - at);
  return home.empty() ? "/" : home;
}

TEST(HomeDirectory, HomeVariableIsTakenAsItStands) {
  for (const char* value : {"/srv/someone else", "/", "relative/dir", "/home/ünïcode/"}) {
    SCOPED_TRACE(value);
    ScopedEnv home("HOME", value);
    EXPECT_EQ(quorlen::home_directory(), value);
  }
}

TEST(HomeDirectory, UnsetOrEmptyHomeFallsBackToThePasswordDatabase) {
  const std::string expected = database_home();
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "HOME empty" : "HOME unset");
    ScopedEnv home("HOME", value);
    EXPECT_EQ(quorlen::home_directory(), expected);
  }
}

}  // namespace
