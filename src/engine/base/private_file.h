// New files that only their owner can read or write, for intermediate and
// output files in private directories.
#pragma once

#include <string>

namespace quorlen {

// Creates `path` as a new, empty file of mode 0600, for writing, and returns
// its descriptor (close-on-exec; the caller closes it). Exclusive: anything
// already at the path, a symbolic link included, is an error and is never
// followed. Throws std::runtime_error naming the path and the system's error.
int open_private_file(const std::string& path);

// open_private_file, closed again: the file exists, empty, for a writer (our
// own code or ffmpeg) that opens it by name.
void create_private_file(const std::string& path);

}  // namespace quorlen
