// The htdemucs weight-file reader on any bytes (a zip archive as torch.save
// writes it, or not): it either gives a checked package or throws; it never
// crashes or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/separation/weight_file.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = quorlen::fuzz::write_input_file("quorlen-fuzz-weights.th", data, size);
  if (path.empty()) return 0;
  try {
    const auto package = quorlen::separation::load_htdemucs_package(path);
    (void)package.config.training_length();
  } catch (const std::exception&) {
    // Refused: what a damaged or foreign file must give.
  }
  return 0;
}
