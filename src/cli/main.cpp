// quorlen-cli: the engine's batch commands, without the window or the
// service.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/batch_plan.h"
#include "cli/batch_runner.h"
#include "cli/cli_options.h"
#include "cli/file_tasks.h"
#include "cli/output_format.h"
#include "engine/base/resource_dir.h"
#include "engine/base/usable_cores.h"
#include "engine/quorlen.h"

namespace {

using namespace quorlen::cli;

// Turns one command line into a batch and its exit status. main parses the options, then either
// merges existing reports or plans the files, runs them through one shared engine and writes the
// reports and the summary. A signal only puts a byte into a pipe; InterruptWatcher's thread reads
// it and cancels the runner, so the handlers have to be installed before a watcher exists. What
// goes wrong with a single file comes back as its outcome, while exceptions that reach main end
// the run with EXIT_USAGE.
constexpr int EXIT_USAGE = 2;
// 128 + 2, the shell's convention for a process ended by SIGINT; used for SIGTERM as well.
constexpr int EXIT_INTERRUPTED = 130;

// Global because a signal handler gets no context: it writes to [1] and the watcher polls [0].
int signal_pipe[2] = {-1, -1};

// write is async-signal-safe; locking or cancelling the runner from here would not be, so that is
// left to the watcher's thread.
extern "C" void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
}

void install_signal_handlers() {
  // Without a pipe the default actions stay in place, so Ctrl-C still ends the process; poll
  // ignores the descriptor -1.
  if (::pipe(signal_pipe) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Waits for SIGINT/SIGTERM while the batch runs; on one, cancels the batch:
// the running files' engine jobs stop at their next check, a child they
// wait for is stopped.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(BatchRunner& runner) : thread_([this, &runner] { watch(runner); }) {}
  // Joining can take up to one poll timeout, 100 ms, as the loop looks at over_ only between
  // polls.
  ~InterruptWatcher() {
    over_.store(true);
    thread_.join();
  }
  bool interrupted() const { return interrupted_.load(); }

 private:
  void watch(BatchRunner& runner) {
    while (!over_.load()) {
      pollfd p{signal_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        // Takes up to 16 pending bytes at once, so signals in quick succession count as one
        // request.
        char buf[16];
        [[maybe_unused]] ssize_t ignored = ::read(signal_pipe[0], buf, sizeof buf);
        interrupted_.store(true);
        runner.request_cancel();
      }
    }
  }
  std::atomic<bool> over_{false}, interrupted_{false};
  // Declared last: the thread starts in the constructor's initializer and reads the flags above,
  // which must exist by then.
  std::thread thread_;
};

// In a packaged run ffmpeg and ffprobe lie beside the executable.
void put_tools_on_path() {
  if (!quorlen::is_packaged_run()) return;
  const char* path = std::getenv("PATH");
  std::string value = quorlen::executable_dir();
  // The executable's folder comes first, so its tools win over installed ones. An empty PATH is
  // not appended, since a trailing ":" would add the current directory to the search.
  if (path && *path) value += std::string(":") + path;
  ::setenv("PATH", value.c_str(), 1);
}

void print_summary(const CliOptions& o, const std::vector<FileOutcome>& outcomes) {
  if (o.quiet) return;
  // With --json standard output holds only the JSON lines.
  std::fputs(summary_table(outcomes).c_str(), o.json_lines ? stderr : stdout);
}

void write_reports(const CliOptions& o, const std::vector<FileOutcome>& outcomes) {
  for (const std::string& path : {o.report_json, o.report_csv}) {
    // write_text_file puts its partial file in the same folder, so the folder must exist first. A
    // bare name such as out.csv has no parent to create.
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (!path.empty() && !dir.empty()) std::filesystem::create_directories(dir);
  }
  if (!o.report_json.empty()) write_text_file(o.report_json, report_json(outcomes).dump(2) + "\n");
  if (!o.report_csv.empty()) write_text_file(o.report_csv, report_csv(outcomes));
}

// Here the inputs are batch reports, not media. An input found twice makes merge_outcomes throw,
// before anything is written.
int merge_reports(const CliOptions& o) {
  std::vector<std::vector<FileOutcome>> reports;
  for (const std::string& path : o.inputs) reports.push_back(read_report(path));
  const std::vector<FileOutcome> merged = merge_outcomes(reports);
  write_reports(o, merged);
  print_summary(o, merged);
  return exit_status_of(merged);
}

int run_batch(const CliOptions& o) {
  const std::vector<PlannedFile> plan = plan_batch(o);
  // A shard may be left with no files; it carries on and reports an empty list.
  if (plan.empty() && !o.shard) throw UsageError("no media files among the inputs");

  const unsigned cores = quorlen::usable_cores();
  const unsigned jobs = o.jobs > 0 ? o.jobs : default_jobs(cores, available_memory_bytes(), o.isolate);
  // Stored before the engine is built and the first file starts. The PATH is also changed while no
  // batch thread runs, because setenv must not race with readers of the environment.
  quorlen::core_share.store(core_share_for(cores, jobs));
  put_tools_on_path();
  const quorlen::Quorlen engine;

  BatchRunner runner(jobs);
  // The live display is drawn only on a terminal, which keeps cursor codes out of redirected logs.
  BatchConsole console(plan.size(), ::isatty(STDERR_FILENO) == 1, o.json_lines);
  std::vector<bool> finished;
  std::vector<FileOutcome> outcomes;
  bool interrupted = false;
  {
    // Lives only as long as the run. A signal that comes later just leaves a byte in the pipe, and
    // the reports are still written.
    InterruptWatcher watcher(runner);
    outcomes = runner.run(
        plan.size(),
        [&](std::size_t i) {
          // The callbacks hold references to the console, plan and runner, which outlive the run,
          // but copy i, which belongs to this call.
          TaskContext ctx{engine, o, runner.cancelled(),
                          [&console, &plan, i](double fraction, const std::string& stage) {
                            console.file_progress(i, plan[i].input, fraction, stage);
                          },
                          [&runner, i](quorlen::JobContext* job) { runner.track_job(i, job); }};
          bool skipped = false;
          FileOutcome out;
          switch (o.command) {
            case Command::process:
              out = process_file(plan[i], ctx, &skipped);
              break;
            case Command::report:
              out = report_file(plan[i], ctx);
              break;
            default:
              out = analyze_file(plan[i], ctx);
              break;
          }
          // Not reached when Cancelled leaves the work, so the console does not count a cancelled
          // file as done.
          console.file_done(i, out, skipped);
          return out;
        },
        finished);
    interrupted = watcher.interrupted();
  }
  console.close();
  if (interrupted) {
    std::size_t done = 0;
    // outcomes may have gaps after a cancellation, so the count comes from the flags that the
    // runner filled.
    for (bool f : finished) done += f ? 1 : 0;
    std::fprintf(stderr, "⚠️  Interrupted: %zu of %zu files finished; no batch report written. %s\n", done,
                 plan.size(), o.command == Command::process ? "Run again with --skip-existing to resume." : "");
    return EXIT_INTERRUPTED;
  }
  write_reports(o, outcomes);
  print_summary(o, outcomes);
  return exit_status_of(outcomes);
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const CliOptions o = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (o.command) {
      case Command::help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
      case Command::merge_reports:
        return merge_reports(o);
      default:
        return run_batch(o);
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "❌ %s\n   (quorlen-cli help lists the commands and options)\n", e.what());
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "❌ %s\n", e.what());
    return EXIT_USAGE;
  }
}
