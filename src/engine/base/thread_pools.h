// The two thread pools behind LibTorch on this platform: OpenMP's (LibTorch's
// intra-op parallelism and oneDNN's convolutions) and OpenBLAS's own. Both
// are set through the libraries that LibTorch has already loaded; the model
// runtime is loaded privately, so its libraries' symbols are not in the
// global scope and are looked up in the libraries themselves.
//
// No LibTorch header here.
#pragma once

#include <dlfcn.h>

namespace quorlen {

// `name` in the already loaded `library` (never loads it), else in the
// global scope; nullptr when neither has it.
inline void* loaded_symbol(const char* library, const char* name) {
  if (void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD)) {
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    if (symbol) return symbol;
  }
  return ::dlsym(RTLD_DEFAULT, name);
}

// OpenBLAS's pool (process-wide). With 1, every BLAS call runs on the
// calling thread, and nothing spins between calls.
inline void set_blas_threads(int n) {
  using Fn = void (*)(int);
  if (auto fn = reinterpret_cast<Fn>(loaded_symbol("libopenblas.so.0", "openblas_set_num_threads"))) fn(n);
}

// The OpenMP team size for parallel work started from the calling thread
// only (LibTorch's own setter changes the default of every thread).
// LibTorch must already have set up the calling thread's pool
// (at::get_num_threads() does it), or it overrides this later.
inline void set_openmp_threads_of_this_thread(int n) {
  using Fn = void (*)(int);
  if (auto fn = reinterpret_cast<Fn>(loaded_symbol("libgomp.so.1", "omp_set_num_threads"))) fn(n);
}

}  // namespace quorlen
