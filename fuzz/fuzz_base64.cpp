// The bridge's streaming Base64 decoder: the text cut into pieces anywhere
// decodes exactly as the whole text does (same bytes, or the same refusal).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base64.h"

using quorlen::shell::Base64Decoder;
using quorlen::shell::Base64Error;

namespace {

std::optional<std::string> whole(std::string_view text) {
  try {
    return quorlen::shell::decode_base64(text);
  } catch (const Base64Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece lengths (1 to 16, cycling).
  const unsigned seed = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string> pieces;
  try {
    Base64Decoder decoder;
    std::size_t pos = 0;
    for (unsigned k = 0; pos < text.size(); ++k) {
      const std::size_t n = 1 + ((seed + k * 7) % 16);
      decoder.feed(text.substr(pos, n));
      pos += n;
    }
    pieces = decoder.finish();
  } catch (const Base64Error&) {
  }
  if (pieces != whole(text)) __builtin_trap();
  return 0;
}
