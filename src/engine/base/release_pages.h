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
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t head = (page - reinterpret_cast<std::uintptr_t>(begin) % page) % page;  // to the first whole page
  if (bytes <= head) return;
  const std::size_t whole = (bytes - head) / page * page;
  if (whole > 0) ::madvise(const_cast<char*>(static_cast<const char*>(begin)) + head, whole, MADV_DONTNEED);
}

}  // namespace quorlen
