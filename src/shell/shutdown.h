// Stopping the process in order: the stop signals (SIGTERM, SIGINT, SIGHUP),
// the process's private temporary directory, and the stop itself (running
// children killed, jobs given a bounded time to clean up, every temporary
// file removed).
//
// Signals are caught by a handler that only writes the signal's number to a
// pipe; a watcher thread reads it and does the work outside signal context.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorlen::service {
class Service;
}

namespace quorlen::shell {

// How long the stop waits for running jobs to end once their children have
// been killed, seconds.
constexpr double SHUTDOWN_WAIT_SECONDS = 3.0;

// Makes a new directory (mode 0700, unpredictable name "quorlen-XXXXXX")
// under the inherited temporary directory ($TMPDIR, else /tmp) and points
// TMPDIR at it, so that every temporary file of this process and of the
// programs it runs lies inside it and goes with it. Keeps the inherited value
// for programs that outlive the process (see inherited_tmpdir). Main thread,
// before any other thread exists. Returns false (TMPDIR left as it was) when
// the directory cannot be made.
bool make_private_temp_dir() noexcept;
// The private directory; empty when none was made.
const std::string& private_temp_dir() noexcept;
// TMPDIR as the process found it; nothing when it was unset.
const std::optional<std::string>& inherited_tmpdir() noexcept;
// Removes the private directory with everything in it; never throws.
void remove_private_temp_dir() noexcept;

// Installs the stop-signal handler for SIGTERM, SIGINT and SIGHUP and starts
// the watcher thread, which calls `on_signal(signal number)` once, for the
// first of them that arrives. Later signals are ignored while `on_signal`
// runs. Call once, from the main thread.
void watch_stop_signals(std::function<void(int signal)> on_signal);

// The stop: kills every running child process and refuses new ones,
// cancels every running job and waits up to SHUTDOWN_WAIT_SECONDS for them
// to end (their workers remove their own files), removes the stored
// uploads, then the private temporary directory with whatever is left in it. The first caller does the
// work; a second caller (a signal while the window closes, say) waits until
// the process ends. Any thread; never throws.
void shut_down(service::Service& service) noexcept;

}  // namespace quorlen::shell
