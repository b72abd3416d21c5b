// What the page is told of a failed operation. The console line keeps the
// whole message; the answer gets a short text without temporary paths or
// command lines.
#pragma once

#include <exception>
#include <string>

namespace quorlen::service {

// The message of `error` for an answer or a job's `error`:
//   - a failed child process: "<program> failed with exit status N" (or
//     "... was stopped by signal N"), without its command line;
//   - a cancelled job: "Отменено";
//   - anything else: its own text, every quoted path reduced to its file
//     name and every path in a private temporary directory to the name
//     within it, cut to a few hundred bytes.
std::string public_message(const std::exception& error);

}  // namespace quorlen::service
