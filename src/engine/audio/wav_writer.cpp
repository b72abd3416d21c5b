/*
 * Builds RIFF/WAVE headers and streams samples behind them as little-endian bytes. The header goes
 * out first with its sizes already final, so a WavWriter is constructed with the total frame
 * count, fed blocks until exactly that many frames have gone in, and closed by finish(). Failed
 * disk writes are only noted in ok_ and surface as an exception in replace_chunks() or finish().
 * write_wav and write_wav24 run this whole sequence for integer and float audio, and
 * fit_to_full_scale is a separate step to run before write_wav24 when peaks may exceed full scale.
 */
#include "engine/audio/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "engine/audio/libav.h"

namespace quorlen {

namespace {

// The default covers pcm32 and float32, both four bytes wide. Callers divide the result by 8 for
// the byte width, so a new encoding needs a case here unless it is 32 bits too.
int encoding_bits(WavEncoding e) {
  switch (e) {
    case WavEncoding::pcm8:
      return 8;
    case WavEncoding::pcm16:
      return 16;
    case WavEncoding::pcm24:
      return 24;
    default:
      return 32;
  }
}

// More than two channels need the extensible format, whose channel mask
// says which loudspeaker each channel feeds; without it readers (and QC)
// see an unknown layout. The mask is FFmpeg's default layout for the count,
// the layout the engine resamples and meters by (5.1 for six channels).
constexpr int MAX_PLAIN_CHANNELS = 2;
// The 16 bytes of the plain body, a 2-byte extension size and the 22 extension bytes written in
// wav_header.
constexpr uint32_t EXTENSIBLE_FMT_BYTES = 40;  // fmt body of WAVE_FORMAT_EXTENSIBLE

// u.mask holds loudspeaker bits when the layout is in native order, hence the order test first. It
// is 64 bits wide and the WAV field 32, so a mask that does not fit becomes 0, which assigns no
// loudspeakers.
uint32_t default_channel_mask(int channels) {
  const libav::ChannelLayout layout(channels);
  return layout.layout.order == AV_CHANNEL_ORDER_NATIVE && layout.layout.u.mask <= 0xFFFFFFFFu
             ? static_cast<uint32_t>(layout.layout.u.mask)
             : 0u;
}

}  // namespace

std::string wav_header(WavEncoding encoding, int channels, int frame_rate, std::size_t frames,
                       const std::vector<WavChunk>& chunks_before_data, const std::string& name) {
  if (channels < 1 || channels > 65535 || frame_rate <= 0)
    throw AudioFileError("cannot write '" + name + "': invalid format");
  const uint64_t bytes_per_sample = static_cast<uint64_t>(encoding_bits(encoding) / 8);
  const uint64_t data_bytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels) * bytes_per_sample;
  const bool floating = encoding == WavEncoding::float32;
  // The data chunk is the last and is written without a pad byte, as the
  // engine's WAV files always were.
  const bool extensible = channels > MAX_PLAIN_CHANNELS;
  const uint32_t fmt_bytes = extensible ? EXTENSIBLE_FMT_BYTES : 16;
  // Counts what follows the RIFF size field, so the file is 8 bytes longer than this. One second
  // of 16-bit stereo at 48000 Hz gives 4 + 24 + 8 + 192000 = 192036, behind a 44-byte header.
  uint64_t riff_bytes = 4 + (8 + fmt_bytes) + (floating ? 8 + 4 : 0) + 8 + data_bytes;
  for (const WavChunk& chunk : chunks_before_data) {
    if (chunk.id.size() != 4) throw AudioFileError("cannot write '" + name + "': bad chunk id '" + chunk.id + "'");
    // The low bit of the size is the pad byte: a 5-byte chunk adds 8 + 5 + 1 = 14.
    riff_bytes += 8 + chunk.bytes.size() + (chunk.bytes.size() & 1);
  }
  // WAV size fields are 32 bits wide. The data size and each chunk size are terms of this sum, so
  // the check also covers their narrowing casts further down.
  if (riff_bytes > 0xFFFFFFFFull) throw AudioFileError("cannot write '" + name + "': too long for WAV");

  std::string header;
  auto put = [&](const void* bytes, std::size_t n) { header.append(static_cast<const char*>(bytes), n); };
  // Shifting the bytes out one by one gives little-endian order on any host: 0x12345678 becomes 78
  // 56 34 12.
  auto u32 = [&](uint32_t v) {
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    put(b, 4);
  };
  auto u16 = [&](uint16_t v) {
    const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    put(b, 2);
  };
  const uint32_t block_align = static_cast<uint32_t>(bytes_per_sample * static_cast<uint64_t>(channels));
  put("RIFF", 4);
  u32(static_cast<uint32_t>(riff_bytes));
  put("WAVE", 4);
  put("fmt ", 4);
  u32(fmt_bytes);
  const uint16_t format = floating ? 3 : 1;  // IEEE float or PCM
  // The extensible tag only says that the real format stands in the sub-format GUID, which is why
  // `format` is written again there.
  u16(extensible ? 0xFFFE : format);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(frame_rate));
  u32(static_cast<uint32_t>(frame_rate) * block_align);
  u16(static_cast<uint16_t>(block_align));
  u16(static_cast<uint16_t>(encoding_bits(encoding)));
  if (extensible) {
    // Valid bits (2), channel mask (4) and GUID (16) make up these 22 bytes.
    u16(22);                                              // extension bytes
    u16(static_cast<uint16_t>(encoding_bits(encoding)));  // valid bits
    u32(default_channel_mask(channels));
    // Sub-format GUID: the format tag, then the standard tail.
    static const unsigned char GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    u16(format);
    put(GUID_TAIL, sizeof GUID_TAIL);
  }
  if (floating) {  // non-PCM formats state their frame count
    put("fact", 4);
    u32(4);
    u32(static_cast<uint32_t>(std::min<uint64_t>(frames, 0xFFFFFFFFull)));
  }
  for (const WavChunk& chunk : chunks_before_data) {
    put(chunk.id.data(), 4);
    // States the size without the pad byte, which riff_bytes does count; readers skip the pad
    // because the size is odd.
    u32(static_cast<uint32_t>(chunk.bytes.size()));
    put(chunk.bytes.data(), chunk.bytes.size());
    if (chunk.bytes.size() & 1) put("", 1);
  }
  put("data", 4);
  u32(static_cast<uint32_t>(data_bytes));
  return header;
}

WavWriter::WavWriter(const std::string& path, WavEncoding encoding, int channels, int frame_rate, std::size_t frames,
                     const std::vector<WavChunk>& chunks_before_data)
    : path_(path),
      encoding_(encoding),
      channels_(static_cast<std::size_t>(channels)),
      frame_rate_(frame_rate),
      frames_(frames) {
  // Built before the file is opened, so that an invalid format, a bad chunk id or too great a
  // length throws without creating or truncating anything at `path`.
  const std::string header = wav_header(encoding, channels, frame_rate, frames, chunks_before_data, path);
  // Kept so that replace_chunks can tell whether a new header will have the same length.
  for (const WavChunk& chunk : chunks_before_data) layout_.emplace_back(chunk.id, chunk.bytes.size());
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw AudioFileError("cannot write '" + path + "': " + std::strerror(errno));
  put(header.data(), header.size());
}

WavWriter::~WavWriter() {
  // finish() clears file_, so a finished file is neither closed twice nor removed.
  if (!file_) return;
  std::fclose(file_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // never leave a partial file behind
}

// ok_ is sticky: after one failure nothing more is written, and the error waits for
// replace_chunks() or finish().
void WavWriter::put(const void* bytes, std::size_t n) { ok_ = ok_ && std::fwrite(bytes, 1, n, file_) == n; }

// Packs each value into the encoding's width in buffer_, which is reused between calls. Values are
// not clipped, so they must already be in range: 40000 given to pcm16 would be stored as -25536.
void WavWriter::write(const int32_t* frames, std::size_t count) {
  if (encoding_ == WavEncoding::float32)
    throw AudioFileError("cannot write '" + path_ + "': integers for a float file");
  if (written_ + count > frames_) throw AudioFileError("cannot write '" + path_ + "': more frames than announced");
  const std::size_t n = count * channels_;
  const std::size_t w = static_cast<std::size_t>(encoding_bits(encoding_) / 8);
  buffer_.resize(n * w);
  unsigned char* d = buffer_.data();
  switch (encoding_) {
    case WavEncoding::pcm8:  // WAV stores 8-bit samples unsigned
      // Moves the zero line to the middle of the byte: -128 becomes 0, 0 becomes 128 and 127
      // becomes 255.
      for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(frames[i] + 128);
      break;
    case WavEncoding::pcm16:
      for (std::size_t i = 0; i < n; ++i) {
        const uint32_t v = static_cast<uint32_t>(frames[i]);
        d[2 * i] = uint8_t(v);
        d[2 * i + 1] = uint8_t(v >> 8);
      }
      break;
    case WavEncoding::pcm24:
      for (std::size_t i = 0; i < n; ++i) {
        // As unsigned two's complement the top byte only repeats the sign for a value in range, so
        // dropping it loses nothing: -2 is FFFFFFFE and is stored as FE FF FF.
        const uint32_t v = static_cast<uint32_t>(frames[i]);
        d[3 * i] = uint8_t(v);
        d[3 * i + 1] = uint8_t(v >> 8);
        d[3 * i + 2] = uint8_t(v >> 16);
      }
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) {
        const uint32_t v = static_cast<uint32_t>(frames[i]);
        d[4 * i] = uint8_t(v);
        d[4 * i + 1] = uint8_t(v >> 8);
        d[4 * i + 2] = uint8_t(v >> 16);
        d[4 * i + 3] = uint8_t(v >> 24);
      }
      break;
  }
  put(d, buffer_.size());
  // Counted even when put failed, so that finish() reports the disk error and not a wrong frame
  // count.
  written_ += count;
}

void WavWriter::write(const float* frames, std::size_t count) {
  if (encoding_ != WavEncoding::float32) throw AudioFileError("cannot write '" + path_ + "': floats for a PCM file");
  if (written_ + count > frames_) throw AudioFileError("cannot write '" + path_ + "': more frames than announced");
  static_assert(sizeof(float) == 4, "IEEE single precision expected");
  // WAV data are little-endian, as is every host this runs on.
  put(frames, count * channels_ * sizeof(float));
  written_ += count;
}

void WavWriter::replace_chunks(const std::vector<WavChunk>& chunks) {
  if (!file_) throw AudioFileError("cannot write '" + path_ + "': already finished");
  // Ids and sizes must match in the same order. The new header then has exactly the old one's
  // length and cannot run into the samples.
  bool same = chunks.size() == layout_.size();
  for (std::size_t i = 0; same && i < chunks.size(); ++i)
    same = chunks[i].id == layout_[i].first && chunks[i].bytes.size() == layout_[i].second;
  if (!same) throw AudioFileError("cannot write '" + path_ + "': chunks replaced by others of another layout");
  const std::string header = wav_header(encoding_, static_cast<int>(channels_), frame_rate_, frames_, chunks, path_);
  // The end of the file is where the samples stopped; the header goes back
  // over its first bytes, the file position back to that end.
  const long end = std::ftell(file_);
  ok_ = ok_ && end >= 0 && std::fseek(file_, 0, SEEK_SET) == 0;
  if (ok_) put(header.data(), header.size());
  // Without the return to the end, the next write() would overwrite the first samples.
  ok_ = ok_ && std::fseek(file_, end, SEEK_SET) == 0;
  if (!ok_) throw AudioFileError("cannot write '" + path_ + "': " + std::strerror(errno));
}

void WavWriter::finish() {
  if (!file_) throw AudioFileError("cannot write '" + path_ + "': already finished");
  // Thrown while file_ is still set, so the destructor closes and removes the incomplete file.
  if (written_ != frames_)
    throw AudioFileError("cannot write '" + path_ + "': " + std::to_string(written_) + " frames written of " +
                         std::to_string(frames_));
  std::FILE* f = file_;
  // Cleared before closing, so the destructor leaves the file alone whatever fclose returns; from
  // here on this method removes it on failure.
  file_ = nullptr;
  // fclose flushes what stdio still buffers, so a full disk may show only here.
  const int close_rc = std::fclose(f);
  if (!ok_ || close_rc != 0) {
    // Saved first because removing the file may change errno.
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    throw AudioFileError("cannot write '" + path_ + "': " + std::strerror(err));
  }
}

void write_wav(const DecodedAudio& audio, const std::string& path) {
  try {
    // Checked here, and rethrown, so that the message names the path.
    check_width(audio.sample_width);
  } catch (const AudioFileError& e) {
    throw AudioFileError("cannot write '" + path + "': " + e.what());
  }
  const WavEncoding encoding = audio.sample_width == 1   ? WavEncoding::pcm8
                               : audio.sample_width == 2 ? WavEncoding::pcm16
                                                         : WavEncoding::pcm32;
  const std::size_t frames = audio.frame_count();
  WavWriter writer(path, encoding, audio.channels, audio.frame_rate, frames);
  // Blocks of at most 65536 samples, 32768 frames for stereo. The WavWriter constructor has
  // already refused a channel count below 1, so this division must stay after it.
  const std::size_t chunk = std::max<std::size_t>(1, (1 << 16) / static_cast<std::size_t>(audio.channels));
  for (std::size_t pos = 0; pos < frames; pos += chunk)
    writer.write(audio.samples.data() + pos * static_cast<std::size_t>(audio.channels), std::min(chunk, frames - pos));
  writer.finish();
}

namespace {

constexpr double STEPS_24 = 8388608.0;               // 2^23: one unit of full scale at 24 bits
// Positive full scale stops one step short of 1.0, so a peak of exactly 1.0 is scaled down too.
constexpr double LARGEST_24 = 8388607.0 / STEPS_24;  // largest positive 24-bit value

}  // namespace

// Both checks come before the scaling, so `samples` is unchanged when this throws. Peaks are taken
// by magnitude, and one factor for all samples keeps their proportions.
double fit_to_full_scale(std::span<float> samples) {
  double peak = 0.0;
  for (float s : samples) {
    const double a = std::fabs(static_cast<double>(s));
    if (std::isnan(a)) throw std::runtime_error("audio holds a value that is not a number");
    // std::max would keep the old peak when given a NaN and so hide it, hence the test before this
    // line.
    peak = std::max(peak, a);
  }
  // Also the way out for an empty span, whose peak stays 0.
  if (!(peak > LARGEST_24)) return 1.0;
  if (std::isinf(peak)) throw std::runtime_error("audio holds an infinite value");
  // A peak of 2.0 gives about 0.49999994, which brings it to the largest 24-bit value.
  const double factor = LARGEST_24 / peak;
  for (float& s : samples) s = static_cast<float>(static_cast<double>(s) * factor);
  // Rounding of the products to float may leave a value a hair above the limit.
  for (float& s : samples) s = std::clamp(s, static_cast<float>(-1.0), static_cast<float>(LARGEST_24));
  return factor;
}

void write_wav24(const std::string& path, std::span<const float> interleaved, int channels, int frame_rate) {
  if (channels <= 0 || frame_rate <= 0 || interleaved.size() % static_cast<std::size_t>(channels) != 0) {
    throw std::invalid_argument("write_wav24: bad channel count or frame rate");
  }
  const std::size_t c = static_cast<std::size_t>(channels);
  // With no samples the loop below does not run and the file holds a header alone.
  const std::size_t frames = interleaved.size() / c;
  WavWriter writer(path, WavEncoding::pcm24, channels, frame_rate, frames);
  constexpr std::size_t BLOCK_FRAMES = 1 << 14;
  std::vector<int32_t> block;
  for (std::size_t f0 = 0; f0 < frames; f0 += BLOCK_FRAMES) {
    const std::size_t n = std::min(BLOCK_FRAMES, frames - f0);
    block.resize(n * c);
    const float* src = interleaved.data() + f0 * c;
    for (std::size_t i = 0; i < n * c; ++i) {
      // 0.5 becomes 4194304. Ties follow the current rounding mode, by default to the even step.
      double v = std::nearbyint(static_cast<double>(src[i]) * STEPS_24);
      // std::clamp would pass a NaN through, and converting that to an integer is undefined.
      if (std::isnan(v)) v = 0.0;
      // Limited before the cast, as a double outside the int32 range has no defined conversion:
      // 1.0 scales to 8388608 and is stored as 8388607, while -1.0 fits exactly.
      block[i] = static_cast<int32_t>(std::clamp(v, -STEPS_24, STEPS_24 - 1.0));
    }
    writer.write(block.data(), n);
  }
  writer.finish();
}

}  // namespace quorlen
