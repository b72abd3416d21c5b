#include "engine/runtime/model_runtime.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "engine/audio/decode.h"
#include "engine/base/resource_dir.h"

#ifndef QUORLEN_MODELS_LIBRARY
#error "QUORLEN_MODELS_LIBRARY must be defined by the build"
#endif

namespace fs = std::filesystem;

namespace quorlen {

namespace {

constexpr const char* LIBRARY_NAME = "libquorlen_models.so";
constexpr const char* ENTRY_NAME = "quorlen_model_runtime_v3";

const ModelRuntime* load_runtime() {
  const std::string candidates[] = {(fs::path(executable_dir()) / LIBRARY_NAME).string(), QUORLEN_MODELS_LIBRARY};
  for (const std::string& path : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) throw std::runtime_error("cannot load the model runtime '" + path + "': " + ::dlerror());
    using Entry = const ModelRuntime* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, ENTRY_NAME));
    if (!entry) throw std::runtime_error("'" + path + "' is not the model runtime: " + ::dlerror());
    // The library stays loaded for the life of the process.
    const ModelRuntime* runtime = entry();
    runtime->share_job_context(&current_job);
    return runtime;
  }
  throw std::runtime_error(std::string("cannot find the model runtime ") + LIBRARY_NAME + " beside '" +
                           executable_dir() + "' or at '" + QUORLEN_MODELS_LIBRARY + "'");
}

}  // namespace

const ModelRuntime& model_runtime() {
  // Not std::call_once: a failed load must leave the next caller free to try
  // again, and a load that throws out of call_once is not safe everywhere.
  static std::mutex mutex;
  static std::atomic<const ModelRuntime*> loaded{nullptr};
  if (const ModelRuntime* runtime = loaded.load(std::memory_order_acquire)) return *runtime;
  std::lock_guard<std::mutex> lock(mutex);
  if (!loaded.load(std::memory_order_relaxed)) loaded.store(load_runtime(), std::memory_order_release);
  return *loaded.load(std::memory_order_relaxed);
}

std::string run_isolation(const std::string& models_dir, const std::string& input_path, const std::string& output_path,
                          const StageCallback& on_stage) {
  // Loading LibTorch, on the first isolation, is part of loading the model;
  // what can be refused without it is refused before it is loaded.
  report_stage(on_stage, "Загрузка модели…");
  require_isolation_weights_in(models_dir);
  check_media_file(input_path);
  return model_runtime().isolate_voice(models_dir, input_path, output_path, on_stage);
}

}  // namespace quorlen
