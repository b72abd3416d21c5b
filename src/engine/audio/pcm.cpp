/*
 * Builds, cuts, joins, mixes and measures interleaved integer PCM, and keeps appended samples in
 * compact storage. Raw bytes become int32 samples that stay in the range of their own width; the
 * functions on DecodedAudio return a new result and leave their input as it was. CompactAudio
 * instead grows in place: values stay packed in 24 bits while their low bytes are zero, then go to
 * an int32 vector or a SampleFile. Its view() lends pointers into that storage, and a view over
 * the file's mapping can hand pages back through release().
 */
#include "engine/audio/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/audio/frame_store.h"

namespace quorlen {

// Full scale for a width, 2^(bits - 1): 32768 for 2 bytes, 2^31 for 4.
double width_scale(int width) { return std::ldexp(1.0, 8 * width - 1); }

void check_width(int width) {
  if (width != 1 && width != 2 && width != 4)
    throw AudioFileError("unsupported sample width " + std::to_string(width) + " (expected 1, 2 or 4 bytes)");
}

// Multiplies before dividing, so only the last fraction of a millisecond is dropped: 44101 frames
// at 44100 Hz give 1000 ms.
int64_t DecodedAudio::duration_ms() const {
  if (frame_rate <= 0) return 0;
  return static_cast<int64_t>(frame_count()) * 1000 / frame_rate;
}

namespace {

// Gives back the memory of a read-only shared file mapping starting at
// `base` (`size` bytes of file in it) around bytes [first, end) of the file:
// of every whole block of `block` bytes (by file offset) they
// touch, as the file cache may hold a file's pages in blocks of up to that
// size (large folios) and a read of one page may map its whole block. The
// file's contents stay: a page given back reads as before, brought in again
// from the file cache.
void release_mapped_pages(const void* base, std::size_t size, std::size_t first, std::size_t end, std::size_t block) {
  if (end <= first) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds outward to whole blocks: with 2 MiB blocks, bytes from 3 to 5 MiB give back 2 to 6 MiB.
  // The start must be page-aligned for madvise, which a multiple of the block size from the
  // mapping's base is.
  const std::size_t from = first / block * block;
  // The upper end stops at the page holding the file's last byte, since the last block may reach
  // past it.
  const std::size_t to = std::min((end + block - 1) / block * block, (size + page - 1) / page * page);
  // The result is not checked: where the call fails, the pages merely stay resident.
  if (to > from) ::madvise(const_cast<char*>(static_cast<const char*>(base)) + from, to - from, MADV_DONTNEED);
}

}  // namespace

// Only a mapped view may do this: on ordinary heap memory MADV_DONTNEED would throw the samples
// away and later reads would find zeros. Neighbouring frames in the same blocks are dropped as
// well, which costs their readers a page fault but no data.
void PcmView::release(std::size_t first, std::size_t end) const {
  if (!mapped || end <= first || wide == nullptr) return;
  constexpr std::size_t BLOCK = std::size_t{2} << 20;  // the largest block the file cache keeps a file's pages in
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * sizeof(int32_t);
  release_mapped_pages(wide, frames * frame_bytes, first * frame_bytes, end * frame_bytes, BLOCK);
}

std::size_t CompactAudio::sample_count() const {
  switch (storage()) {
    case Storage::int16:
      return narrow.size();
    case Storage::pcm24:
      return packed.size();
    default:
      // A file counts only the values written out, so those still pending are missing until it is
      // flushed.
      return file ? file->size() : wide.size();
  }
}

// The view borrows its pointers. Appending can reallocate a vector, move the file's mapping or
// widen the storage, so a view has to be taken again afterwards.
PcmView CompactAudio::view() const {
  const Storage s = storage();
  PcmView v{s == Storage::int16 ? narrow.data() : nullptr, nullptr, frame_count(), frame_rate, sample_width, channels};
  if (s == Storage::pcm24) v.packed = packed.data();
  if (s == Storage::int32) {
    v.wide = file ? file->data() : wide.data();
    v.mapped = file != nullptr;
  }
  return v;
}

// Packs a batch only if every value in it has a zero low byte: 0x12345600 fits, while a single
// 0x12345601 turns the whole store to int32.
void CompactAudio::append_wide(const int32_t* values, std::size_t n) {
  if (packed_24) {
    uint32_t low = 0;
    // The low bytes are gathered before anything is stored, so a batch is either packed whole or
    // not at all.
    for (std::size_t i = 0; i < n; ++i) low |= static_cast<uint32_t>(values[i]) & 0xFFu;
    if (low == 0) {
      const std::size_t at = packed.size();
      packed.resize(at + n);
      Pcm24* out = packed.data() + at;
      for (std::size_t i = 0; i < n; ++i) out[i] = Pcm24::of(values[i]);
      return;
    }
    widen();
  }
  if (file)
    file->append(values, n);
  else
    wide.insert(wide.end(), values, values + n);
}

void CompactAudio::widen() {
  if (!packed_24) return;
  std::vector<int32_t> values;
  // Carries over the room reserved for the packed values, so later appends need not reallocate
  // sooner. As the one allocation here, it comes before any member changes: if it throws, the
  // packed samples are intact.
  values.reserve(std::max(packed.capacity(), wide.size() + packed.size()));
  values.assign(packed.begin(), packed.end());
  // The swap frees the packed buffer at once; clear() would keep its capacity.
  std::vector<Pcm24>().swap(packed);
  wide.swap(values);
  packed_24 = false;
}

std::size_t FloatAudio::frame_count() const {
  // Samples of an incomplete last frame are not counted.
  return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
}

// Samples are not rescaled: an 8-bit one stays within -128 to 127, and sample_width tells later
// code what full scale is. Empty input gives audio with a format and no frames.
DecodedAudio audio_from_raw(const std::string& raw_le_bytes, int frame_rate, int sample_width, int channels) {
  check_width(sample_width);
  if (channels < 1) throw AudioFileError("channel count must be at least 1");
  if (frame_rate <= 0) throw AudioFileError("frame rate must be positive");
  const std::size_t frame_bytes = static_cast<std::size_t>(sample_width) * static_cast<std::size_t>(channels);
  // Also guarantees that the loops below never read past the last byte.
  if (raw_le_bytes.size() % frame_bytes != 0)
    throw AudioFileError("raw audio of " + std::to_string(raw_le_bytes.size()) +
                         " bytes is not a whole number of frames of " + std::to_string(frame_bytes) + " bytes");
  DecodedAudio out;
  out.frame_rate = frame_rate;
  out.sample_width = sample_width;
  out.channels = channels;
  const std::size_t n = raw_le_bytes.size() / static_cast<std::size_t>(sample_width);
  out.samples.resize(n);
  const auto* b = reinterpret_cast<const unsigned char*>(raw_le_bytes.data());
  switch (sample_width) {
    case 1:
      // Two's complement: bytes from 0x80 up are the negative samples.
      for (std::size_t i = 0; i < n; ++i) out.samples[i] = static_cast<int>(b[i]) - (b[i] >= 0x80 ? 0x100 : 0);
      break;
    case 2:
      // The pair is joined unsigned, then read as int16 to bring in the sign: bytes 00 80 make
      // 0x8000, which is -32768.
      for (std::size_t i = 0; i < n; ++i)
        out.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = b + 4 * i;
        // Each byte is widened to uint32_t first, as shifting a promoted int by 24 could run into
        // its sign bit.
        out.samples[i] = static_cast<int32_t>(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                                              (uint32_t(p[3]) << 24));
      }
      break;
  }
  return out;
}

namespace {

// Mean of each frame's C channels, truncated toward zero. C is a constant,
// so the division becomes a multiplication.
template <int C>
void mix_down(const int32_t* s, std::size_t n, int32_t* d) {
  for (std::size_t i = 0; i < n; ++i) {
    // Summed in 64 bits because two full-scale int32 samples already overflow 32; the mean itself
    // always fits int32 again.
    int64_t sum = 0;
    for (int k = 0; k < C; ++k) sum += s[i * C + k];
    d[i] = static_cast<int32_t>(sum / C);
  }
}

// Two channels: the sum halved toward zero by a shift (adding 1 first when
// negative), the same result as the division.
void mix_down_stereo(const int32_t* s, std::size_t n, int32_t* d) {
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t sum = int64_t(s[2 * i]) + int64_t(s[2 * i + 1]);
    // The unsigned shift yields the sign bit as 0 or 1. For a sum of -3, (-3 + 1) >> 1 is -1, as
    // -3 / 2 is; a bare shift would give -2.
    d[i] = static_cast<int32_t>((sum + static_cast<int64_t>(static_cast<uint64_t>(sum) >> 63)) >> 1);
  }
}

}  // namespace

DecodedAudio to_mono(const DecodedAudio& audio) {
  if (audio.channels <= 1) return audio;
  DecodedAudio out;
  out.frame_rate = audio.frame_rate;
  out.sample_width = audio.sample_width;
  out.channels = 1;
  const std::size_t c = static_cast<std::size_t>(audio.channels);
  const std::size_t n = audio.frame_count();
  out.samples.resize(n);
  const int32_t* s = audio.samples.data();
  int32_t* d = out.samples.data();
  // The common channel counts get a loop with a constant divisor; others, such as 7, divide by a
  // runtime value in the default case with the same result.
  switch (audio.channels) {
    case 2:
      mix_down_stereo(s, n, d);
      break;
    case 3:
      mix_down<3>(s, n, d);
      break;
    case 4:
      mix_down<4>(s, n, d);
      break;
    case 5:
      mix_down<5>(s, n, d);
      break;
    case 6:
      mix_down<6>(s, n, d);
      break;
    case 8:
      mix_down<8>(s, n, d);
      break;
    default: {
      const int64_t cc = audio.channels;
      for (std::size_t i = 0; i < n; ++i) {
        int64_t sum = 0;
        for (std::size_t k = 0; k < c; ++k) sum += s[i * c + k];
        d[i] = static_cast<int32_t>(sum / cc);
      }
    }
  }
  return out;
}

DecodedAudio slice_ms(const DecodedAudio& audio, int64_t start_ms, int64_t end_ms) {
  const int64_t n = static_cast<int64_t>(audio.frame_count());
  // Rounds down to a frame and clamps to the audio: 15 ms at 44100 Hz is frame 661. Slices that
  // meet at the same millisecond share that boundary, so no frame is lost or repeated between
  // them.
  auto to_frame = [&](int64_t ms) { return std::clamp<int64_t>(ms * audio.frame_rate / 1000, 0, n); };
  const int64_t a = to_frame(start_ms);
  // An end before the start gives an empty slice instead of a reversed range.
  const int64_t b = std::max(a, to_frame(end_ms));
  DecodedAudio out;
  out.frame_rate = audio.frame_rate;
  out.sample_width = audio.sample_width;
  out.channels = audio.channels;
  out.samples.assign(audio.samples.begin() + a * audio.channels, audio.samples.begin() + b * audio.channels);
  return out;
}

DecodedAudio concat(const std::vector<DecodedAudio>& pieces) {
  DecodedAudio out;
  // No pieces give a default DecodedAudio, as there is no format to take over.
  if (pieces.empty()) return out;
  out.frame_rate = pieces.front().frame_rate;
  out.sample_width = pieces.front().sample_width;
  out.channels = pieces.front().channels;
  std::size_t total = 0;
  // Every piece, even one without samples, must match the first one's format; all are checked
  // before any sample is copied.
  for (const auto& p : pieces) {
    if (p.frame_rate != out.frame_rate || p.sample_width != out.sample_width || p.channels != out.channels)
      throw AudioFileError("cannot concatenate audio of different formats (" + std::to_string(p.frame_rate) + " Hz/" +
                           std::to_string(p.sample_width) + " B/" + std::to_string(p.channels) + " ch vs " +
                           std::to_string(out.frame_rate) + " Hz/" + std::to_string(out.sample_width) + " B/" +
                           std::to_string(out.channels) + " ch)");
    total += p.samples.size();
  }
  out.samples.reserve(total);
  for (const auto& p : pieces) out.samples.insert(out.samples.end(), p.samples.begin(), p.samples.end());
  return out;
}

double peak_dbfs(const DecodedAudio& audio) {
  int64_t peak = 0;
  // Negated in 64 bits, since the magnitude of the lowest int32 does not fit in int32.
  for (const int32_t v : audio.samples) peak = std::max<int64_t>(peak, v < 0 ? -int64_t(v) : int64_t(v));
  // Silence and empty audio both end here, before the logarithm of zero.
  if (peak == 0) return -std::numeric_limits<double>::infinity();
  // A 2-byte peak of 16384 is 0.5 of full scale, about -6.02 dBFS.
  return 20.0 * std::log10(static_cast<double>(peak) / width_scale(audio.sample_width));
}

}  // namespace quorlen
