#include "engine/runtime/model_runtime.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "engine/base/resource_dir.h"

#ifndef QUORLEN_MODELS_LIBRARY
#error "QUORLEN_MODELS_LIBRARY must be defined by the build"
#endif

namespace fs = std::filesystem;

namespace quorlen {

namespace {

constexpr const char* LIBRARY_NAME = "libquorlen_models.so";

const ModelRuntime* load_runtime() {
  std::string tried;
  const std::string candidates[] = {(fs::path(executable_dir()) / LIBRARY_NAME).string(), QUORLEN_MODELS_LIBRARY};
  for (const std::string& path : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) throw std::runtime_error("cannot load the model runtime '" + path + "': " + ::dlerror());
    using Entry = const ModelRuntime* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "quorlen_model_runtime_v1"));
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
  static std::once_flag once;
  static const ModelRuntime* runtime = nullptr;
  std::call_once(once, [] { runtime = load_runtime(); });
  return *runtime;
}

std::string Quorlen::isolate_voice(const std::string& input_path, const std::string& output_path,
                                   const StageCallback& on_stage) const {
  return model_runtime().isolate_voice(*this, input_path, output_path, on_stage);
}

}  // namespace quorlen
