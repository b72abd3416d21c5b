#include "shell/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quorlen::shell {

namespace {

std::string system_error_text(const std::string& path, int err) {
  return "cannot write '" + path + "': " + std::strerror(err);
}

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::atomic<unsigned> temp_counter{0};

// Name of a hidden file beside `name` that no other writer of this process
// or of another uses at the same time.
std::string part_file_name(const std::string& name) {
  std::string part = ".";
  part += name;
  part += ".part-";
  part += std::to_string(::getpid());
  part += '-';
  part += std::to_string(++temp_counter);
  return part;
}

}  // namespace

void write_file_replacing(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  if (path.empty()) throw std::runtime_error(system_error_text(path, ENOENT));
  fs::path target(path);
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path real = fs::canonical(target, ec);
    if (!ec) target = real;  // write through the link, as opening the path would
  }
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw std::runtime_error(system_error_text(path, EISDIR));

  const fs::path temp = target.parent_path() / part_file_name(target.filename().string());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // No new file can be made beside it (e.g. a folder the user may not
    // create in, holding a file the user may write): write in place.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(system_error_text(path, errno));
    const bool ok = write_all(fd, bytes);
    const int err = errno;
    if (::close(fd) != 0 && ok) throw std::runtime_error(system_error_text(path, errno));
    if (!ok) throw std::runtime_error(system_error_text(path, err));
    return;
  }
  bool ok = write_all(fd, bytes);
  int err = errno;
  if (ok && exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    throw std::runtime_error(system_error_text(path, err));
  }
}

}  // namespace quorlen::shell
