/*
 * Resolves data paths from the location of the running executable, read afresh on each call with
 * nothing cached. The layout test picks the base directory, the model paths are joined onto it,
 * and only the weight lookup checks that its result exists.
 */
#include "engine/base/resource_dir.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#ifndef QUORLEN_SOURCE_DIR
#error "QUORLEN_SOURCE_DIR must be defined by the build"
#endif

namespace fs = std::filesystem;

namespace quorlen {

std::string executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty string, which is_packaged_run() takes as a development run,
  // so the base falls back to the source tree.
  if (ec) return {};
  return exe.parent_path().string();
}

bool is_packaged_run() {
  const std::string dir = executable_dir();
  if (dir.empty()) return false;
  std::error_code ec;
  // The error_code overloads return false on failure, so a missing or inaccessible directory
  // counts as absent instead of throwing.
  return fs::is_directory(fs::path(dir) / "web", ec) || fs::is_directory(fs::path(dir) / "models", ec);
}

std::string unpack_dir() { return is_packaged_run() ? executable_dir() : std::string(); }

std::string resource_base_dir() {
  if (is_packaged_run()) return executable_dir();
  return QUORLEN_SOURCE_DIR;
}

std::string models_dir(const std::string& resource_dir) {
  // With `resource_dir` "/data" this gives "/data/models", without looking at the install layout.
  return (fs::path(resource_dir.empty() ? resource_base_dir() : resource_dir) / "models").string();
}

std::string silero_dir() { return (fs::path(models_dir()) / "silero-vad").string(); }

// Our own name first, then the file name the model's publishers use.
const char* const ISOLATION_WEIGHT_NAMES[2] = {"htdemucs.th", "955717e8-8726e21a.th"};

std::string isolation_weights_folder(const std::string& models_dir) {
  return (fs::path(models_dir) / "htdemucs").string();
}

std::string find_isolation_weights_in(const std::string& models_dir) {
  const fs::path dir = isolation_weights_folder(models_dir);
  for (const char* name : ISOLATION_WEIGHT_NAMES) {
    std::error_code ec;
    // A directory of that name is passed over; with both files present, htdemucs.th wins.
    if (fs::is_regular_file(dir / name, ec)) return (dir / name).string();
  }
  return {};
}

std::string require_isolation_weights_in(const std::string& models_dir) {
  if (std::string found = find_isolation_weights_in(models_dir); !found.empty()) return found;
  throw std::runtime_error("The voice isolation model is not installed: put the htdemucs weight file (" +
                           std::string(ISOLATION_WEIGHT_NAMES[1]) + ", or the same file renamed to " +
                           ISOLATION_WEIGHT_NAMES[0] + ") in the folder " + isolation_weights_folder(models_dir));
}

}  // namespace quorlen
