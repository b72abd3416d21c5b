// Reuse of large tensor buffers across the forwards of the separation model.
//
// Every forward allocates and frees the same few hundred large tensors. Each
// fresh large allocation is new pages from the kernel, faulted in and zeroed
// page by page, and with several segments in flight the faults of all
// threads queue on one address-space lock. The cache keeps freed buffers of
// 1 MiB and more for the next request of about the same size, up to a bound
// that grows with the forwards running at once (BlockCacheShare), and hands
// the rest back. Buffers of 2 MiB and more are mapped for transparent huge
// pages, which cuts the faults of a fresh buffer by a factor of 512.
//
// No LibTorch header here.
#pragma once

#include <cstddef>

namespace quorlen::separation {

// Makes the cache LibTorch's CPU allocator for the rest of the process
// (once; later calls do nothing). Thread-safe.
void use_block_cache();

// Frees every cached buffer that is not in use. Thread-safe.
void release_block_cache();

// Bytes of free buffers held by the cache.
std::size_t block_cache_bytes();

// The most free bytes the cache keeps: a base of two forwards' worth, and
// one forward's worth more for every forward announced by a live share.
std::size_t block_cache_limit();

// Announces `forwards` forwards that run at once for the life of the object,
// so that each finds its buffers in the cache. When it ends, free buffers
// beyond the lowered bound go back to the system. Thread-safe; shares of
// several callers add up.
class BlockCacheShare {
 public:
  explicit BlockCacheShare(int forwards);
  ~BlockCacheShare();
  BlockCacheShare(const BlockCacheShare&) = delete;
  BlockCacheShare& operator=(const BlockCacheShare&) = delete;

 private:
  int forwards_;
};

}  // namespace quorlen::separation
