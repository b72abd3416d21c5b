// Reuse of large tensor buffers across the forwards of the separation model.
//
// Every forward allocates and frees the same few hundred large tensors. Each
// fresh large allocation is new pages from the kernel, faulted in and zeroed
// page by page, and with several segments in flight the faults of all
// threads queue on one address-space lock. The cache keeps freed buffers of
// 1 MiB and more for the next request of about the same size, up to a bound,
// and hands the rest back.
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

}  // namespace quorlen::separation
