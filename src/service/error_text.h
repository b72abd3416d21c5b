// What the page is told of a failed operation. The console line keeps the
// whole message; the answer gets a short text without temporary paths or
// command lines.
#pragma once

#include <exception>
#include <string>

#include "engine/audio/decode.h"

namespace quorlen::service {

// The message of `error` for an answer or a job's `error`:
//   - a failed child process: "<program> failed with exit status N" (or
//     "... was stopped by signal N"), without its command line;
//   - a cancelled job: "Отменено";
//   - anything else: its own text, every quoted path reduced to its file
//     name and every path in a private temporary directory to the name
//     within it, cut to a few hundred bytes.
std::string public_message(const std::exception& error);

// The text for an upload that cannot be read (one sentence, in Russian, as
// the page shows it): what is wrong with the file sent in the form field
// `field` ("video" and "audio" of a mux are named as such).
std::string unreadable_upload_text(const UnreadableMedia& error, const std::string& field);

}  // namespace quorlen::service
