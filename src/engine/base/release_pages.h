// Giving the memory of a part of a large buffer back to the system while the
// buffer lives on, for a buffer read once from the front.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace quorlen {

// Gives the memory pages lying wholly inside [begin, begin + bytes) back to
// the system; they read as zeros afterwards. For a part of a buffer that
// will not be read again.
inline void release_pages(const void* begin, std::size_t bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(begin) + bytes) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace quorlen
