/*
 * Creates, owns and deletes the temporary files and directories of requests and jobs, and reads
 * files back, either whole or by position. In both owner types a non-empty path means ownership:
 * moving, releasing or removing empties it, so a later destructor does nothing. TempDir checks
 * each name in path_of before a file is created from it. OpenFile works on a shared descriptor
 * instead of a path, so deleting the file does not disturb its readers.
 */
#include "service/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/base/private_file.h"

namespace fs = std::filesystem;

namespace quorlen::service {

// The file owned so far is deleted before the other's path is taken. Without the self check,
// assigning an object to itself would delete its own file.
TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile TempFile::create(const std::string& suffix) {
  // A '/' would place the file in another directory, and a NUL would cut the C string short, so
  // that the suffix length given to mkstemps no longer matched.
  if (suffix.find('/') != std::string::npos || suffix.find('\0') != std::string::npos)
    throw std::invalid_argument("invalid temporary file suffix");
  if (suffix.size() > 200) throw std::invalid_argument("temporary file suffix too long");
  std::error_code ec;
  fs::path dir = fs::absolute(fs::temp_directory_path(ec), ec);
  if (ec || dir.empty()) dir = "/tmp";
  std::string pattern = (dir / "quorlen-XXXXXX").string() + suffix;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkstemps overwrites the six X's in buf, which it finds by counting back the suffix length from
  // the end; hence the writable, NUL-terminated copy.
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error(std::string("cannot create temporary file: ") + std::strerror(errno));
  ::close(fd);
  return TempFile(std::string(buf.data()));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir TempDir::create() {
  std::error_code ec;
  fs::path root = fs::absolute(fs::temp_directory_path(ec), ec);
  if (ec || root.empty()) root = "/tmp";
  std::string pattern = (root / "quorlen-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)  // mode 0700
    throw std::runtime_error(std::string("cannot create a private temporary directory: ") + std::strerror(errno));
  TempDir dir;
  dir.path_ = buf.data();
  return dir;
}

std::string TempDir::path_of(const std::string& name) const {
  // Without this check an empty path_ would give "/name", a file in the root directory.
  if (path_.empty()) throw std::logic_error("no temporary directory");
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > 200)
    throw std::invalid_argument("invalid temporary file name");
  return path_ + "/" + name;
}

int TempDir::open_file(const std::string& name, std::string& path) const {
  // The path is stored before the open, so it is set even if opening throws.
  path = path_of(name);
  return open_private_file(path);
}

TempFile TempDir::create_file(const std::string& name) const {
  std::string path;
  ::close(open_file(name, path));
  return TempFile(std::move(path));
}

// Only the sibling's last component is used: "/tmp/x/in.wav" with ".part" creates "in.wav.part" in
// this directory. The combined name must pass path_of, including its 200-byte limit.
TempFile TempDir::create_beside(const std::string& sibling, const std::string& ending) const {
  return create_file(fs::path(sibling).filename().string() + ending);
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  // Forgotten even when deletion failed, so removal is tried only once.
  path_.clear();
}

std::string TempFile::release() noexcept {
  std::string path = std::move(path_);
  path_.clear();
  return path;
}

OpenFile::Descriptor::~Descriptor() { ::close(fd); }

OpenFile OpenFile::open_for_reading(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link only as the last component of the path; O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open a file for reading");
  OpenFile file;
  // If the allocation throws, no Descriptor exists yet to close fd, so it is closed here.
  try {
    file.fd_ = std::make_shared<const Descriptor>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return file;
}

std::size_t OpenFile::read_at(std::uintmax_t offset, char* out, std::size_t length) const {
  if (!fd_) throw std::logic_error("no open file");
  std::size_t done = 0;
  // pread may return less than asked, so the loop continues until length is reached or the file
  // ends. With length 10 and 6 bytes left, it reads 6, then gets 0 and returns 6.
  while (done < length) {
    const ssize_t n = ::pread(fd_->fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read a file");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::uintmax_t OpenFile::size() const {
  if (!fd_) throw std::logic_error("no open file");
  struct stat st {};
  if (::fstat(fd_->fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read a file's size");
  return static_cast<std::uintmax_t>(st.st_size);
}

void TempFile::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read '" + path + "': " + std::strerror(errno));
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  std::string data;
  // The size is only a hint to save reallocations; if it cannot be told, the read still goes
  // ahead.
  if (!ec) data.reserve(static_cast<std::size_t>(size));
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read '" + path + "'");
  return data;
}

}  // namespace quorlen::service
