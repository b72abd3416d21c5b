/*
 * Reads and writes whole files in binary mode, so that bytes pass unchanged, and lists directories
 * flat or in depth. Scripts go through the plain write and so share its folder creation and its
 * error.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace quorlen::testing {

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

void write_file_bytes(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a write that fails only then is also seen by the
  // check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_script(const fs::path& path, const std::string& body) {
  write_file_bytes(path, "#!/bin/sh\n" + body + "\n");
  // Replaces the whole mode with 0755, whatever the umask left.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing; an error part way ends it, and the paths
  // found so far are returned.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().string());
  return out;
}

}  // namespace quorlen::testing
