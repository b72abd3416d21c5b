// Whole files and directory listings for tests and benchmarks.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quorlen::testing {

// The whole content of the file. Throws std::runtime_error naming the file
// when it cannot be opened or read, so that a missing file fails the test by
// name rather than as an empty string.
std::string read_file_bytes(const std::filesystem::path& path);

// Writes `bytes` as the whole file, making its folder first when needed.
// Throws std::runtime_error naming the file when it cannot be written.
void write_file_bytes(const std::filesystem::path& path, const std::string& bytes);

// Writes a shell script (`body` after a "#!/bin/sh" line) at `path` that
// its owner may run. Throws std::runtime_error when it cannot.
void write_script(const std::filesystem::path& path, const std::string& body);

// The names of the entries of `dir` (not recursive). Throws
// std::filesystem::filesystem_error when `dir` cannot be read.
std::set<std::string> entry_names(const std::filesystem::path& dir);

// The paths of everything below `dir`, at any depth; empty when `dir` cannot
// be read.
std::vector<std::string> files_under(const std::filesystem::path& dir);

}  // namespace quorlen::testing
