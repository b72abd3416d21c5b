#include "engine/separation/block_cache.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>

namespace quorlen::separation {

namespace {

constexpr std::size_t MIN_CACHED = std::size_t{1} << 20;  // smaller requests go to malloc unchanged
constexpr std::size_t GRANULE = std::size_t{1} << 16;     // cached sizes are multiples of this
// Free bytes kept at most without a share: about two forwards' worth of
// intermediates of the full-size model.
constexpr std::size_t BASE_FREE_BYTES = std::size_t{1} << 30;
// Added for every forward announced by a share: one forward's intermediates.
constexpr std::size_t FREE_BYTES_PER_FORWARD = std::size_t{640} << 20;
// A free buffer serves a request of at least this fraction of its size.
constexpr double MIN_FILL = 0.8;
// Buffers of at least one huge page are mapped on a huge-page boundary and
// marked for transparent huge pages: a forward then faults in a few
// thousand 2 MiB pages instead of a million 4 KiB ones, and its threads
// spend far less time in the kernel and in TLB misses. The tail beyond the
// last whole huge page stays on small pages, so no memory is added.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t small_page() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// `size` bytes at a huge-page boundary, marked for huge pages (a hint the
// kernel may ignore). Throws c10::Error as alloc_cpu does when out of memory.
void* map_huge(std::size_t size) {
  const std::size_t page = small_page();
  const std::size_t length = (size + page - 1) / page * page;
  const std::size_t reserved = length + HUGE_PAGE;
  void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  TORCH_CHECK(raw != MAP_FAILED, "DefaultCPUAllocator: not enough memory: you tried to allocate ", size, " bytes.");
  // The mapping's ends beyond the aligned `length` bytes go back.
  char* const base = static_cast<char*>(raw);
  const std::size_t lead = (HUGE_PAGE - reinterpret_cast<std::uintptr_t>(raw) % HUGE_PAGE) % HUGE_PAGE;
  char* const data = base + lead;
  if (lead > 0) ::munmap(base, lead);
  const std::size_t tail = reserved - lead - length;
  if (tail > 0) ::munmap(data + length, tail);
  ::madvise(data, length, MADV_HUGEPAGE);
  return data;
}

void unmap_huge(void* data, std::size_t size) {
  const std::size_t page = small_page();
  ::munmap(data, (size + page - 1) / page * page);
}

// Every buffer of the cache is of a size it rounded itself, so its size
// tells how it was obtained.
void* obtain(std::size_t size) { return size >= HUGE_PAGE ? map_huge(size) : c10::alloc_cpu(size); }

void dispose(void* data, std::size_t size) {
  if (size >= HUGE_PAGE) {
    unmap_huge(data, size);
  } else {
    c10::free_cpu(data);
  }
}

class BlockCache final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t nbytes) const override {
    void* data = nbytes < MIN_CACHED ? c10::alloc_cpu(nbytes) : take(nbytes);
    return {data, data, &release, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &release; }

  void clear() {
    std::multimap<std::size_t, void*> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(free_);
      free_bytes_ = 0;
    }
    for (auto& [size, data] : gone) dispose(data, size);
  }
  std::size_t free_bytes() const {
    std::lock_guard lock(mutex_);
    return free_bytes_;
  }
  std::size_t limit() const {
    std::lock_guard lock(mutex_);
    return limit_locked();
  }
  void add_forwards(int n) {
    std::multimap<std::size_t, void*> gone;
    {
      std::lock_guard lock(mutex_);
      forwards_ += n;
      // Largest first, until the free bytes fit the bound again.
      while (free_bytes_ > limit_locked()) {
        auto it = std::prev(free_.end());
        free_bytes_ -= it->first;
        gone.insert(*it);
        free_.erase(it);
      }
    }
    for (auto& [size, data] : gone) dispose(data, size);
  }

 private:
  void* take(std::size_t nbytes) const {
    const std::size_t size = (nbytes + GRANULE - 1) / GRANULE * GRANULE;
    {
      std::lock_guard lock(mutex_);
      auto it = free_.lower_bound(size);
      if (it != free_.end() && static_cast<double>(size) >= MIN_FILL * static_cast<double>(it->first)) {
        void* data = it->second;
        free_bytes_ -= it->first;
        used_[data] = it->first;
        free_.erase(it);
        return data;
      }
    }
    void* data = obtain(size);
    std::lock_guard lock(mutex_);
    used_[data] = size;
    return data;
  }

  static void release(void* data);
  void give_back(void* data) {
    std::size_t size = 0;  // 0: a small buffer, straight from malloc
    {
      std::lock_guard lock(mutex_);
      auto it = used_.find(data);
      if (it != used_.end()) {
        size = it->second;
        used_.erase(it);
        if (free_bytes_ + size <= limit_locked()) {
          free_.emplace(size, data);
          free_bytes_ += size;
          return;
        }
      }
    }
    if (size == 0) {
      c10::free_cpu(data);
    } else {
      dispose(data, size);
    }
  }

  std::size_t limit_locked() const {
    return BASE_FREE_BYTES + static_cast<std::size_t>(std::max(forwards_, 0)) * FREE_BYTES_PER_FORWARD;
  }

  mutable std::mutex mutex_;
  int forwards_ = 0;                                     // announced by live shares
  mutable std::multimap<std::size_t, void*> free_;       // size -> buffer
  mutable std::unordered_map<void*, std::size_t> used_;  // cached-size buffers in use
  mutable std::size_t free_bytes_ = 0;
};

// Never destroyed: tensors may be freed during the process's exit.
BlockCache& cache() {
  static BlockCache* instance = new BlockCache;
  return *instance;
}

void BlockCache::release(void* data) { cache().give_back(data); }

}  // namespace

void use_block_cache() {
  static std::once_flag once;
  std::call_once(once, [] { c10::SetCPUAllocator(&cache(), /*priority=*/1); });
}

void release_block_cache() { cache().clear(); }

std::size_t block_cache_bytes() { return cache().free_bytes(); }

std::size_t block_cache_limit() { return cache().limit(); }

BlockCacheShare::BlockCacheShare(int forwards) : forwards_(std::max(forwards, 0)) { cache().add_forwards(forwards_); }

BlockCacheShare::~BlockCacheShare() { cache().add_forwards(-forwards_); }

}  // namespace quorlen::separation
