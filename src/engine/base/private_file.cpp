/*
 * Creation and opening are one step, so the mode holds from the start.
 */
#include "engine/base/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorlen {

int open_private_file(const std::string& path) {
  // O_EXCL makes the existence check atomic with creation; the umask can only narrow 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create '" + path + "': " + std::strerror(errno));
  return fd;
}

void create_private_file(const std::string& path) { ::close(open_private_file(path)); }

}  // namespace quorlen
