#include "process_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <string>

namespace {

using quorlen::ProcessError;
using quorlen::run_process;

TEST(ProcessRunner, CapturesBothStreamsOfATalkativeChild) {
  // Several megabytes on each stream: more than any pipe buffer, so the child
  // blocks forever unless both are drained while it runs.
  auto result = run_process({"sh", "-c",
                             "head -c 3000000 /dev/zero | tr '\\0' o; "
                             "head -c 2000000 /dev/zero | tr '\\0' e >&2; printf end"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.size(), 3000003u);
  EXPECT_EQ(result.out.substr(result.out.size() - 3), "end");
  EXPECT_EQ(result.err.size(), 2000000u);
  EXPECT_EQ(result.err.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessRunner, ArgumentsReachTheChildVerbatimWithoutAShell) {
  auto result = run_process({"printf", "%s|", "two words", "$HOME", "a;b", "`x`", ""});
  EXPECT_EQ(result.out, "two words|$HOME|a;b|`x`||");
}

TEST(ProcessRunner, ChildInheritsNoOtherDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  const std::string probe = "/proc/self/fd/" + std::to_string(fd);
  auto result = run_process({"sh", "-c", "if [ -e \"$0\" ]; then echo open; else echo closed; fi", probe});
  ::close(fd);
  EXPECT_EQ(result.out, "closed\n");
}

TEST(ProcessRunner, StandardInputIsEmpty) {
  auto result = run_process({"cat"});
  EXPECT_EQ(result.out, "");
}

TEST(ProcessRunner, NonZeroExitNamesCommandAndStatusButNotTheOutput) {
  try {
    run_process({"sh", "-c", "echo \"$0-$0\" >&2; exit 3", "diag"});
    FAIL() << "no error raised";
  } catch (const ProcessError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("sh -c"), std::string::npos) << message;
    EXPECT_NE(message.find("exit status 3"), std::string::npos) << message;
    EXPECT_EQ(message.find("diag-diag"), std::string::npos) << message;
    EXPECT_EQ(e.exit_status, 3);
    EXPECT_EQ(e.err, "diag-diag\n");
  }
}

TEST(ProcessRunner, DeathBySignalIsAFailure) {
  try {
    run_process({"sh", "-c", "kill -9 $$"});
    FAIL() << "no error raised";
  } catch (const ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("signal 9"), std::string::npos) << e.what();
    EXPECT_NE(e.exit_status, 0);
  }
}

TEST(ProcessRunner, MissingProgramGivesTheSystemError) {
  for (const char* program : {"quorlen-no-such-program", "/nonexistent/dir/prog"}) {
    SCOPED_TRACE(program);
    try {
      run_process({program, "-y"});
      FAIL() << "no error raised";
    } catch (const ProcessError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
      EXPECT_NE(message.find(program), std::string::npos) << message;
      EXPECT_EQ(e.exit_status, -1);
    }
  }
  EXPECT_THROW(run_process({}), ProcessError);
}

TEST(ProcessRunner, ProgramIsLookedUpOnTheCurrentPath) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent-quorlen-dir", 1);
  EXPECT_THROW(run_process({"sh", "-c", "true"}), ProcessError);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_NO_THROW(run_process({"sh", "-c", "true"}));
}

}  // namespace
