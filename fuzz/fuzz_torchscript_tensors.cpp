// The TorchScript tensor reader on any bytes (a zip archive as
// torch.jit.save writes it, or not): it either reads the tensors or throws
// TorchScriptError; it never crashes or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/weights/torchscript_tensors.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = quorlen::fuzz::write_input_file("quorlen-fuzz-torchscript.jit", data, size);
  if (path.empty()) return 0;
  try {
    const quorlen::weights::TorchScriptTensors tensors(path);
    // Every tensor read at its own shape; tensors of other types are refused.
    for (const std::string& name : tensors.names()) {
      try {
        (void)tensors.floats(name, tensors.shape(name));
      } catch (const quorlen::weights::TorchScriptError&) {
      }
    }
  } catch (const quorlen::weights::TorchScriptError&) {
    // Refused: what a damaged or foreign file must give.
  }
  return 0;
}
