// The input of a fuzz target whose reader takes a path: one file per
// fuzzing process, rewritten for every input and removed at exit.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorlen::fuzz {

// Writes `data` to this process's input file, named "<TMPDIR>/<stem>-<pid>";
// returns the path, or "" when the file cannot be written.
inline std::string write_input_file(const char* stem, const uint8_t* data, std::size_t size) {
  struct InputFile {
    std::string path;
    ~InputFile() { std::remove(path.c_str()); }
  };
  static const InputFile file{[stem] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-" + std::to_string(::getpid());
  }()};
  std::FILE* f = std::fopen(file.path.c_str(), "wb");
  if (!f) return {};
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return {};
  return file.path;
}

}  // namespace quorlen::fuzz
