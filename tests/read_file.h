// The whole content of a file, for tests that compare or upload bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quorlen::testing {

// Throws std::runtime_error when the file cannot be opened, so a missing
// file fails the test by name rather than as an empty string.
inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quorlen::testing
