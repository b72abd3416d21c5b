// RIFF chunks of WAV bytes, for tests that compare delivered files apart
// from the chunks that name the time and the source (bext).
#pragma once

#include <cstdint>
#include <string>

namespace quorlen::testing {

inline uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// `wav` with its chunk `id` (if any, the first one) taken out and the RIFF
// size corrected; other bytes as they were.
inline std::string without_chunk(std::string wav, const char* id) {
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const uint32_t size = le32(wav, at + 4);
    const std::size_t length = 8 + static_cast<std::size_t>(size) + (size & 1);
    if (wav.compare(at, 4, id) == 0) {
      wav.erase(at, length);
      const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
      for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
      return wav;
    }
    at += length;
  }
  return wav;
}

}  // namespace quorlen::testing
