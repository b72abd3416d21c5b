// Child processes from argument vectors: no shell, the program found through
// PATH, standard output and error captured (drained while the child runs).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen {

// Thrown when a child cannot be started (message holds the system's error)
// or ends with a non-zero exit status (message names the command and the
// status). The captured output is kept here and never put in the message.
class ProcessError : public std::runtime_error {
 public:
  ProcessError(const std::string& message, int exit_status, std::string out, std::string err)
      : std::runtime_error(message), exit_status(exit_status), out(std::move(out)), err(std::move(err)) {}
  int exit_status;  // -1 when the program could not be started
  std::string out;
  std::string err;
};

struct ProcessOutput {
  int exit_status = 0;
  std::string out;  // captured standard output
  std::string err;  // captured standard error
};

struct RunOptions {
  // Seconds of media an ffmpeg run works through. When given, the run gets
  // "-progress pipe:3" after the program name and the time it reports is
  // passed to report_progress() as a fraction of this (job_context.h);
  // standard output is captured as without it.
  std::optional<double> expected_duration_s;
  // When given, the child's standard input is a pipe fed from this: it is
  // called whenever the pipe has room, with a buffer of `capacity` bytes to
  // fill, and returns how many it filled; 0 ends the input (the pipe is
  // closed). Once the child closes its end early, it is not called again.
  std::function<std::size_t(char* buffer, std::size_t capacity)> write_input = {};
  // When given, standard output is handed here piece by piece as it
  // arrives (ProcessOutput::out stays empty).
  std::function<void(const char* data, std::size_t size)> read_output = {};
};

// Runs argv[0] (looked up on PATH) with argv, waits for it to end and returns
// what it printed. Standard input is /dev/null unless options.write_input
// feeds it. Both callbacks run on the calling thread, between polls of the
// pipes; what they throw ends the child (SIGKILL) and is rethrown. Throws
// ProcessError on a non-zero exit status, a signal, or when the program
// cannot be started.
// The child runs in a process group of its own and is killed (SIGKILL) by
// the kernel should the calling thread end before it. While it runs, the
// current thread's job is watched: once the job is cancelled the group gets
// SIGTERM, then SIGKILL if it has not ended within a fraction of a second,
// the child is reaped and OperationCancelled is thrown; a cancelled job
// starts no child. Thread safe.
ProcessOutput run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the commands as one pipeline, all at once: the standard output of
// each is the standard input of the next, through a pipe between the two
// children (this process never reads it). options.write_input feeds the
// first command and options.read_output takes the last one's output; with
// expected_duration_s the progress is the last command's (when it is
// ffmpeg). ProcessOutput::err holds the commands' standard error, in their
// order, and exit_status is the last one's. Starting, cancelling and
// stopping are as for run_process, for every command. When commands fail,
// the ProcessError names the one that ended first (the others mostly fail
// because of it: an input cut short, or a reader gone).
ProcessOutput run_pipeline(const std::vector<std::vector<std::string>>& commands, const RunOptions& options = {});

// For the application's stop: kills every running child (with its process
// group) and makes every later run_process throw ProcessError without
// starting anything. Any thread; never throws.
void stop_all_processes() noexcept;

}  // namespace quorlen
