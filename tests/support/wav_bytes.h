// WAV files as bytes, for tests that write inputs without the engine's
// writer or look inside the files the application delivers: the canonical
// 16-bit PCM layout, the format chunk, and the RIFF chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::testing {

// The little-endian 32-bit word at `at` of `bytes` (at + 4 <= size).
uint32_t le32(const std::string& bytes, std::size_t at);

// The canonical 44-byte header of a 16-bit PCM WAV file of `frames` frames.
std::string wav16_header(int channels, int rate, std::size_t frames);

// A whole 16-bit PCM WAV file of interleaved samples.
std::string wav16_bytes(const std::vector<int16_t>& interleaved, int rate, int channels);

// Writes wav16_bytes() at `path`; throws std::runtime_error when it cannot.
void write_wav16(const std::string& path, const std::vector<int16_t>& interleaved, int rate, int channels);

// Where the first RIFF chunk `id` starts in `wav` (at its 8-byte header),
// walking the chunks after the 12-byte RIFF header; nothing when there is
// none.
std::optional<std::size_t> find_chunk(const std::string& wav, const char* id);

// `wav` with its first chunk `id` (if any) taken out and the RIFF size
// corrected; the other bytes as they were.
std::string without_chunk(std::string wav, const char* id);

// What the "fmt " chunk says, and where the samples are.
struct WavFormat {
  int format_tag = 0;  // 1: integer PCM, 3: IEEE float, 0xFFFE: extensible
  int channels = 0;
  int frame_rate = 0;
  int bits = 0;
  std::size_t data_at = 0;    // offset of the first sample
  std::size_t data_size = 0;  // bytes of samples as the data chunk states them
};

// The format of a RIFF/WAVE file's bytes; nothing when they are not one or
// lack a "fmt " chunk. data_at and data_size stay 0 without a "data" chunk.
std::optional<WavFormat> wav_format(const std::string& wav);

}  // namespace quorlen::testing
