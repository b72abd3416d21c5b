// Writing a whole file so that a failure never leaves a half-written one in
// its place, and writing a new file beside others without replacing any.
#pragma once

#include <string>
#include <string_view>

namespace quorlen::shell {

// Writes `bytes` to `path`, creating the file or replacing its content. The
// bytes go to a new file beside it that then takes its place, so a failed
// write leaves an existing file as it was. Throws std::runtime_error naming
// the path and the system's reason.
void write_file_replacing(const std::string& path, std::string_view bytes);

// Most numbered names write_new_file tries before it gives up.
constexpr unsigned MAX_NUMBERED_NAMES = 9999;

// Writes `bytes` into a new file in the existing folder `folder` and answers
// its path. The file is called `name` or, when that name is taken (by any
// kind of entry, a dangling link included), the first free of "stem_2.ext",
// "stem_3.ext" … (the number goes before the last '.', "take.wav" →
// "take_2.wav"; a name without one, or with only a leading one, gets it at
// the end). An existing entry is never replaced or written through. The
// bytes are written to a hidden file in the folder that then takes the free
// name, so the new name never shows a partial file; on a file system that
// cannot do that, the new file is written in place and removed again when
// the write fails.
// Throws std::invalid_argument when `name` is not a plain file name (empty,
// "." or "..", holding '/' or NUL), and std::runtime_error naming the path
// and the system's reason when the file cannot be written.
std::string write_new_file(const std::string& folder, const std::string& name, std::string_view bytes);

}  // namespace quorlen::shell
