// The htdemucs weight-file reader on any bytes (a zip archive as torch.save
// writes it, or not): it either gives a checked package or throws; it never
// crashes or reads out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "engine/separation/weight_file.h"

namespace {

// One file per fuzzing process, rewritten for every input.
const std::string& input_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/quorlen-fuzz-weights-" + std::to_string(::getpid()) + ".th";
  }();
  return path;
}

struct RemoveAtExit {
  ~RemoveAtExit() { std::remove(input_path().c_str()); }
} remove_at_exit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(input_path().c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return 0;
  try {
    const auto package = quorlen::separation::load_htdemucs_package(input_path());
    (void)package.config.training_length();
  } catch (const std::exception&) {
    // Refused: what a damaged or foreign file must give.
  }
  return 0;
}
