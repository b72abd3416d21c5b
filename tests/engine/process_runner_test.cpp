#include "engine/base/process_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/job_context.h"
#include "support/processes.h"
#include "support/scoped_env.h"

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
  {
    const quorlen::testing::ScopedEnv nowhere("PATH", "/nonexistent-quorlen-dir");
    EXPECT_THROW(run_process({"sh", "-c", "true"}), ProcessError);
  }
  EXPECT_NO_THROW(run_process({"sh", "-c", "true"}));
}

TEST(ProcessPipeline, EachCommandReadsTheOneBeforeAndKeepsItsOwnErrors) {
  // Five megabytes from the first command's input to the last one's output,
  // more than the pipes hold: this ends only if every stage flows at once.
  const std::string input(5'000'000, 'a');
  std::string output;
  quorlen::RunOptions options;
  options.write_input = quorlen::testing::input_from(input);
  options.read_output = [&](const char* data, std::size_t size) { output.append(data, size); };
  const auto result = quorlen::run_pipeline(
      {{"sh", "-c", "echo first >&2; tr a b"}, {"tr", "b", "c"}, {"sh", "-c", "tr c d; echo third >&2"}}, options);
  EXPECT_EQ(output.size(), input.size());
  EXPECT_EQ(output.find_first_not_of('d'), std::string::npos);
  EXPECT_EQ(result.err, "first\nthird\n");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(ProcessPipeline, TheFailureNamedIsTheCommandThatEndedFirst) {
  struct Case {
    std::vector<std::vector<std::string>> commands;
    const char* named;
    const char* other;
    const char* status;
  };
  const std::vector<Case> cases = {
      // The first fails; the second, reading on to the end, fails after it.
      {{{"sh", "-c", "exit 3", "first"}, {"sh", "-c", "cat >/dev/null; sleep 0.2; exit 5", "second"}},
       "first",
       "second",
       "exit status 3"},
      // A later command that does well hides no earlier failure.
      {{{"sh", "-c", "exit 3", "first"}, {"sh", "-c", "cat", "second"}}, "first", "second", "exit status 3"},
      // The second fails at once; the first then loses its reader (SIGPIPE).
      {{{"sh", "-c", "sleep 0.2; exec yes", "first"}, {"sh", "-c", "exit 4", "second"}},
       "second",
       "first",
       "exit status 4"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    try {
      quorlen::run_pipeline(k.commands);
      FAIL() << "no error raised";
    } catch (const ProcessError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(k.named), std::string::npos) << message;
      EXPECT_EQ(message.find(k.other), std::string::npos) << message;
      EXPECT_NE(message.find(k.status), std::string::npos) << message;
    }
  }
  EXPECT_THROW(quorlen::run_pipeline({}), ProcessError);
  EXPECT_THROW(quorlen::run_pipeline({{"true"}, {}}), ProcessError);
}

}  // namespace

namespace {

using quorlen::JobContext;
using quorlen::JobScope;
using quorlen::OperationCancelled;

using quorlen::testing::child_pids;

// Thirty seconds of generated sound, read at the speed it plays: a run that
// only ends when stopped.
const std::vector<std::string> SLOW_FFMPEG = {
    "ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-f", "null", "-"};

TEST(ProcessRunner, CancelledJobStopsItsChildLongBeforeItWouldEnd) {
  JobContext job;
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (child_pids().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    job.cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  std::string error;
  {
    JobScope scope(job);
    try {
      run_process(SLOW_FFMPEG);
    } catch (const OperationCancelled& e) {
      error = e.what();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  canceller.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(error, "Отменено");
  // Stopped, not waited for: the child alone would run for 30 s.
  EXPECT_LT(seconds, 15.0);
  EXPECT_TRUE(child_pids().empty());  // killed and reaped

  // A cancelled job starts no further child.
  JobScope scope(job);
  EXPECT_THROW(run_process({"true"}), OperationCancelled);
}

TEST(ProcessPipeline, CancelledJobStopsEveryCommand) {
  const std::vector<std::vector<std::string>> commands = {{"ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i",
                                                           "sine=frequency=440:duration=30", "-f", "s16le", "pipe:1"},
                                                          {"ffmpeg", "-f", "s16le", "-ar", "44100", "-ac", "1", "-i",
                                                           "pipe:0", "-f", "null", "-"}};
  JobContext job;
  std::thread canceller([&] {
    while (child_pids().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    job.cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  {
    JobScope scope(job);
    EXPECT_THROW(quorlen::run_pipeline(commands), OperationCancelled);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  canceller.join();
  EXPECT_LT(seconds, 15.0);  // the commands alone would run for 30 s
  EXPECT_TRUE(child_pids().empty());
}

TEST(ProcessRunner, FfmpegProgressRisesToTheEndAndOutputIsStillCaptured) {
  std::vector<double> seen;
  JobContext job([&](double f) { seen.push_back(f); });
  JobScope scope(job);
  // Two seconds of sound at four times its speed, written as WAV to
  // standard output.
  const auto result = run_process({"ffmpeg", "-nostdin", "-readrate", "4", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=2:sample_rate=8000", "-f", "wav", "-"},
                                  {.expected_duration_s = 2.0});
  EXPECT_EQ(result.out.substr(0, 4), "RIFF");
  EXPECT_GT(result.out.size(), 8000u * 2 * 2);
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], 0.0);
    EXPECT_LE(seen[i], 1.0);
    if (i > 0) {
      EXPECT_GE(seen[i], seen[i - 1]);
    }
  }
  EXPECT_GT(seen.front(), 0.0 - 1e-9);
  EXPECT_LT(seen.front(), 0.9);  // reported while it ran, not only at the end
  EXPECT_NEAR(seen.back(), 1.0, 0.05);

  // Without a duration the arguments stay as given: no progress.
  seen.clear();
  run_process({"ffmpeg", "-nostdin", "-f", "lavfi", "-i", "sine=duration=0.2", "-f", "null", "-"});
  EXPECT_TRUE(seen.empty());
}

}  // namespace
