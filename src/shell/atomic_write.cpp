#include "shell/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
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

// Writes all of `bytes` to `fd` and closes it; false with errno set on
// failure (the descriptor is closed either way).
bool write_and_close(int fd, std::string_view bytes) {
  bool ok = write_all(fd, bytes);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  errno = err;
  return ok;
}

// The `k`-th name tried for `name`: itself, then "stem_k.ext".
std::string numbered_name(const std::string& name, unsigned k) {
  if (k == 1) return name;
  const std::size_t dot = name.rfind('.');
  const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, cut) + "_" + std::to_string(k) + name.substr(cut);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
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

std::string write_new_file(const std::string& folder, const std::string& name, std::string_view bytes) {
  const auto path_of = [&folder](const std::string& entry) { return (std::filesystem::path(folder) / entry).string(); };
  const auto fail = [](const std::string& path, int err) { return std::runtime_error(system_error_text(path, err)); };
  if (!is_plain_name(name)) throw std::invalid_argument("not a plain file name: '" + name + "'");
  // Every step names its entry relative to the folder opened once here.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw fail(path_of(name), errno);
  const FdCloser dir_closer{dir};

  const std::string part = part_file_name(name);
  const int fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool in_place = fd < 0;  // no hidden file can be made: each name is created and written directly
  if (!in_place && !write_and_close(fd, bytes)) {
    const int err = errno;
    ::unlinkat(dir, part.c_str(), 0);
    throw fail(path_of(name), err);
  }
  for (unsigned k = 1; k <= MAX_NUMBERED_NAMES; ++k) {
    const std::string candidate = numbered_name(name, k);
    if (in_place) {
      const int out = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (out < 0) {
        if (errno == EEXIST) continue;
        throw fail(path_of(candidate), errno);
      }
      if (!write_and_close(out, bytes)) {
        const int err = errno;
        ::unlinkat(dir, candidate.c_str(), 0);
        throw fail(path_of(candidate), err);
      }
      return path_of(candidate);
    }
    if (::renameat2(dir, part.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) return path_of(candidate);
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      // No renaming that refuses to replace here: a second link to the
      // hidden file refuses the same way.
      if (::linkat(dir, part.c_str(), dir, candidate.c_str(), 0) == 0) {
        ::unlinkat(dir, part.c_str(), 0);
        return path_of(candidate);
      }
      err = errno;
      if (err == EPERM || err == ENOTSUP || err == ENOSYS) {
        // Nor links: the same name again, written in place.
        ::unlinkat(dir, part.c_str(), 0);
        in_place = true;
        --k;
        continue;
      }
    }
    if (err == EEXIST) continue;
    ::unlinkat(dir, part.c_str(), 0);
    throw fail(path_of(candidate), err);
  }
  if (!in_place) ::unlinkat(dir, part.c_str(), 0);
  throw fail(path_of(name), EEXIST);
}

}  // namespace quorlen::shell
