// Temporary files of requests and jobs. A TempFile owns one path in the
// system temporary directory and removes it (if it still exists) when it is
// destroyed, so every path out of a request or a job cleans up.
#pragma once

#include <string>

namespace quorlen::service {

class TempFile {
 public:
  TempFile() = default;
  // Takes ownership of an existing path.
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() { remove(); }
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a new, uniquely named, empty file in the temporary directory whose
  // name ends with `suffix`. The suffix must not contain '/' or NUL (throws
  // std::invalid_argument). The returned path always starts with the
  // temporary directory's absolute path.
  static TempFile create(const std::string& suffix);

  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Removes the file now if it exists; never throws.
  void remove() noexcept;

 private:
  std::string path_;
};

// Reads a whole file into memory. Throws std::runtime_error naming the path.
std::string read_whole_file(const std::string& path);

}  // namespace quorlen::service
