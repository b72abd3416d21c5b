// Writing a whole file so that a failure never leaves a half-written one in
// its place.
#pragma once

#include <string>
#include <string_view>

namespace quorlen::shell {

// Writes `bytes` to `path`, creating the file or replacing its content. The
// bytes go to a new file beside it that then takes its place, so a failed
// write leaves an existing file as it was. Throws std::runtime_error naming
// the path and the system's reason.
void write_file_replacing(const std::string& path, std::string_view bytes);

}  // namespace quorlen::shell
