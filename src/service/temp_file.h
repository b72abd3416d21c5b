// Temporary files of requests and jobs. A TempFile owns one path in the
// system temporary directory and removes it (if it still exists) when it is
// destroyed, so every path out of a request or a job cleans up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Gives up ownership: the file stays, and its path is returned.
  std::string release() noexcept;

 private:
  std::string path_;
};

// A file open for reading, shared by its copies and closed with the last of
// them. The open descriptor keeps the contents readable even after the path
// has been removed. Copies may read at the same time (positioned reads).
class OpenFile {
 public:
  OpenFile() = default;
  // Opens `path` read-only, never through a symbolic link. Throws
  // std::system_error with the system's error code (ENOENT when nothing is
  // there).
  static OpenFile open_for_reading(const std::string& path);

  // Reads up to `length` bytes at `offset` into `out`; fewer only at the end
  // of the file (0 there). Throws std::system_error on a read error.
  std::size_t read_at(std::uintmax_t offset, char* out, std::size_t length) const;
  // The file's size now. Throws std::system_error when it cannot be told.
  std::uintmax_t size() const;

 private:
  struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor();  // closes it
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
  };
  std::shared_ptr<const Descriptor> fd_;
};

// The private directory of one request or job: mode 0700, an unpredictable
// name ("quorlen-XXXXXX") under the temporary directory ($TMPDIR, else
// /tmp). Its files are made with create_file: exclusively, never through a
// link, mode 0600. The directory goes, with everything in it, when the
// TempDir is destroyed or remove() is called. Move-only.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir() { remove(); }
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Throws std::runtime_error when the directory cannot be made.
  static TempDir create();

  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // `name` is one path component (no '/', NUL, "." or ".."; else
  // std::invalid_argument). Creates it in the directory (see
  // quorlen::create_private_file, which throws when anything is already
  // there) and returns its owner. open_file gives the descriptor instead
  // (the caller closes it) and stores the path in `path`.
  TempFile create_file(const std::string& name) const;
  int open_file(const std::string& name, std::string& path) const;
  // The path `name` would have in the directory, checked as above; nothing
  // is created.
  std::string path_of(const std::string& name) const;
  // The path of `name` in the directory, for a file made beside `sibling`
  // (a path in this directory): sibling's file name followed by `ending`.
  TempFile create_beside(const std::string& sibling, const std::string& ending) const;
  // Removes the directory and everything in it now; never throws.
  void remove() noexcept;

 private:
  std::string path_;
};

// Reads a whole file into memory. Throws std::runtime_error naming the path.
std::string read_whole_file(const std::string& path);

}  // namespace quorlen::service
