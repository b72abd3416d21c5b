/*
 * Writes and reads WAV bytes in memory, with little-endian fields built and taken apart by shifts,
 * so the host's byte order does not matter. The writing side stacks up: header, then header plus
 * samples, then a file. The reading side rests on find_chunk(), which gives the offsets that
 * without_chunk() and wav_format() work from.
 */
#include "support/wav_bytes.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quorlen::testing {

namespace {

void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint16_t le16(const std::string& bytes, std::size_t at) {
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // upper bits.
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}  // namespace

uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::string wav16_header(int channels, int rate, std::size_t frames) {
  const auto data_bytes = static_cast<uint32_t>(frames * static_cast<std::size_t>(channels) * 2);
  std::string h;
  h += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so it is 44 - 8 plus the data: 100 mono frames
  // give 200 data bytes and 236 here.
  put_le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);
  put_le(h, 1, 2);  // integer PCM
  put_le(h, static_cast<uint32_t>(channels), 2);
  put_le(h, static_cast<uint32_t>(rate), 4);
  put_le(h, static_cast<uint32_t>(rate * channels * 2), 4);
  put_le(h, static_cast<uint32_t>(channels * 2), 2);
  put_le(h, 16, 2);
  h += "data";
  put_le(h, data_bytes, 4);
  return h;
}

std::string wav16_bytes(const std::vector<int16_t>& interleaved, int rate, int channels) {
  // Divides by `channels`, which must not be zero.
  std::string wav = wav16_header(channels, rate, interleaved.size() / static_cast<std::size_t>(channels));
  for (const int16_t v : interleaved) put_le(wav, static_cast<uint16_t>(v), 2);
  return wav;
}

void write_wav16(const std::string& path, const std::vector<int16_t>& interleaved, int rate, int channels) {
  const std::string wav = wav16_bytes(interleaved, rate, channels);
  std::ofstream out(path, std::ios::binary);
  out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  // Closing flushes the buffered bytes, so the check below also sees a failure that appears only
  // then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<std::size_t> find_chunk(const std::string& wav, const char* id) {
  // Goes on only while a whole 8-byte chunk header fits, which keeps the le32() below in bounds.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    if (wav.compare(at, 4, id) == 0) return at;
    const uint32_t size = le32(wav, at + 4);
    // Chunks are padded to an even length that the size field does not count: size 5 moves on by 8
    // + 5 + 1 = 14. Even a size of 0 advances 8 bytes, so the walk ends.
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return std::nullopt;
}

std::string without_chunk(std::string wav, const char* id) {
  const std::optional<std::size_t> at = find_chunk(wav, id);
  if (!at) return wav;
  const uint32_t size = le32(wav, *at + 4);
  // The pad byte goes too, so the next chunk stays aligned; erase() stops at the end of the string
  // if the stated size runs past it.
  wav.erase(*at, 8 + static_cast<std::size_t>(size) + (size & 1));
  const auto riff = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
  return wav;
}

std::optional<WavFormat> wav_format(const std::string& wav) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return std::nullopt;
  const std::optional<std::size_t> fmt = find_chunk(wav, "fmt ");
  // The 8-byte chunk header and the 16 bytes of basic fields must be present, as the reads below
  // reach up to offset 24.
  if (!fmt || *fmt + 24 > wav.size()) return std::nullopt;
  WavFormat f;
  f.format_tag = le16(wav, *fmt + 8);
  f.channels = le16(wav, *fmt + 10);
  f.frame_rate = static_cast<int>(le32(wav, *fmt + 12));
  f.bits = le16(wav, *fmt + 22);
  if (const std::optional<std::size_t> data = find_chunk(wav, "data")) {
    f.data_at = *data + 8;
    f.data_size = le32(wav, *data + 4);
  }
  return f;
}

}  // namespace quorlen::testing
