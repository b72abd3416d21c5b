#include "support/resources.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace quorlen::testing {

std::string shared_fixture(const std::string& rel) { return std::string(QUORLEN_SHARED_DIR) + "/fixtures/" + rel; }

std::string make_resource_dir(const std::string& dir, const std::string& separation_weights) {
  const fs::path models = fs::path(dir) / "models";
  fs::create_directories(models / "htdemucs");
  fs::create_directory_symlink(fs::path(QUORLEN_SOURCE_DIR) / "models" / "silero-vad", models / "silero-vad");
  if (!separation_weights.empty())
    fs::create_symlink(shared_fixture("htdemucs/tiny.th"), models / "htdemucs" / separation_weights);
  return dir;
}

const Quorlen& source_tree_engine() {
  static const Quorlen engine(0.5, 16000, QUORLEN_SOURCE_DIR);
  return engine;
}

}  // namespace quorlen::testing
