// Decoded audio in memory: interleaved integer PCM (DecodedAudio, and
// CompactAudio at the source's width, both read through PcmView) and float
// PCM (FloatAudio), the engine's plain values for whole recordings, and the
// error every operation of the audio-file layer throws.
//
// Thread safety: plain values. Errors: quorlen::AudioFileError, whose
// message names the file (where there is one) and the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen {

class SampleFile;

class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decoded PCM audio. Samples are interleaved frame by frame (channel 0 first)
// and held as int32 whatever the width; every value lies in the signed range
// of `sample_width` bytes (1: [-128, 127], 2: [-32768, 32767],
// 4: full int32 range).
struct DecodedAudio {
  std::vector<int32_t> samples;  // interleaved, size == frames * channels
  int frame_rate = 0;            // frames per second (Hz)
  int sample_width = 2;          // bytes per sample: 1, 2 or 4
  int channels = 1;              // channel count, >= 1

  std::size_t frame_count() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
  // Length in whole milliseconds: frames * 1000 / frame_rate, truncated.
  int64_t duration_ms() const;
};

// A 4-byte sample whose lowest byte is zero (a 24-bit source's value at the
// int32 scale), held in its three upper bytes, the least significant first.
// It reads as that int32 value.
struct Pcm24 {
  uint8_t bytes[3];

  operator int32_t() const {
    return static_cast<int32_t>((uint32_t(bytes[0]) << 8) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 24));
  }
  // The upper three bytes of `v` (whose lowest byte is dropped).
  static Pcm24 of(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return Pcm24{{static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)}};
  }
};
static_assert(sizeof(Pcm24) == 3 && alignof(Pcm24) == 1, "Pcm24 is three bytes, packed");

// A read-only view of interleaved integer PCM (frame by frame, channel 0
// first) held as int16, as Pcm24 or as int32, with DecodedAudio's meaning
// of the values: every one lies in the signed range of `sample_width` bytes.
// Points into storage owned elsewhere, valid while that storage is neither
// freed nor grown. Where the samples lie in a file mapping (`mapped`), the
// pages a reader has read come into the process: readers that pass over all
// of them give back what they have read as they go (release), which leaves
// the samples as they are.
struct PcmView {
  const int16_t* narrow = nullptr;  // the samples, when held as int16
  const int32_t* wide = nullptr;    // the samples, when held as int32
  std::size_t frames = 0;
  int frame_rate = 0;  // Hz
  int sample_width = 2;
  int channels = 1;
  const Pcm24* packed = nullptr;  // the samples, when held as Pcm24 (4-byte audio)
  bool mapped = false;            // `wide` points into a read-only mapping of a file

  std::size_t frame_count() const { return frames; }
  // Where the samples are mapped from a file: the memory of the pages
  // around frames [first, end) (of the blocks of the file cache that hold
  // them, so that pages brought in by reading them go too) goes back to the
  // system; every sample reads as before. Else nothing.
  void release(std::size_t first, std::size_t end) const;
  // f(samples), with samples a const int16_t*, a const Pcm24* or a const
  // int32_t*, whichever holds them (a null const int32_t* when there are
  // none). Each element reads as its int32 value.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (narrow != nullptr) return f(narrow);
    if (packed != nullptr) return f(packed);
    return f(wide);
  }
};

// The view of all of `audio`.
inline PcmView pcm_view(const DecodedAudio& audio) {
  return PcmView{nullptr,          audio.samples.data(), audio.frame_count(),
                 audio.frame_rate, audio.sample_width,   audio.channels};
}

// Decoded PCM held at the width of its source where that is exact: 1- and
// 2-byte audio as int16 (half the memory of DecodedAudio); 4-byte audio from
// a source of at most 24 bits as Pcm24 (three quarters), as long as every
// value's lowest byte is zero; other 4-byte audio as int32. The values are
// DecodedAudio's for the same file, sample for sample. Exactly one of the
// vectors holds the samples: `narrow` while sample_width is 1 or 2, else
// `packed` while `packed_24`, else `wide` — or `file` where there is one:
// given `file_directories`, 4-byte audio held as int32 goes to a file
// without a name in the first of them that takes one (SampleFile), and
// only the pages its readers are reading stay in memory.
struct CompactAudio {
  std::vector<int16_t> narrow;  // interleaved, for 1- and 2-byte audio
  std::vector<int32_t> wide;    // interleaved, for 4-byte audio
  int frame_rate = 0;           // Hz
  int sample_width = 2;         // bytes per sample: 1, 2 or 4
  int channels = 1;             // >= 1
  std::vector<Pcm24> packed;    // interleaved, for 4-byte audio while packed_24
  bool packed_24 = false;       // 4-byte audio held in `packed`
  // Where decoding puts 4-byte audio held as int32 (none: in `wide`).
  std::vector<std::filesystem::path> file_directories;
  std::shared_ptr<SampleFile> file;  // interleaved, for 4-byte audio held as int32 in a file

  enum class Storage { int16, pcm24, int32 };

  // Whether `width` bytes are held as int16.
  static bool narrow_width(int width) { return width <= 2; }
  Storage storage() const {
    if (narrow_width(sample_width)) return Storage::int16;
    return packed_24 ? Storage::pcm24 : Storage::int32;
  }
  // The samples held; in a file, those written out to it so far (all once
  // decoded).
  std::size_t sample_count() const;
  std::size_t frame_count() const { return channels > 0 ? sample_count() / static_cast<std::size_t>(channels) : 0; }
  PcmView view() const;
  // Appends `n` values of 4-byte audio. While packed, values whose lowest
  // bytes are all zero stay packed; any other value first moves what is
  // held to `wide` (widen), which then takes them. Held as int32, they go
  // to `file` where there is one (written out a few at a time; throws
  // AudioFileError where the file does not take them), else to `wide`.
  void append_wide(const int32_t* values, std::size_t n);
  // Moves packed samples to `wide` (the same values), room for at least as
  // many samples as `packed` had room for; afterwards packed_24 is false.
  void widen();
  // Gives the samples' memory back; the format fields stay.
  void release() {
    std::vector<int16_t>().swap(narrow);
    std::vector<Pcm24>().swap(packed);
    std::vector<int32_t>().swap(wide);
    file.reset();
  }
};

// Float PCM audio: samples interleaved frame by frame (channel 0 first),
// full scale = magnitude 1.0, not clipped (values beyond full scale are kept).
struct FloatAudio {
  std::vector<float> samples;  // size == frames * channels
  int frame_rate = 0;          // Hz
  int channels = 1;            // >= 1

  std::size_t frame_count() const;
};

// 2^(8 width - 1): full scale of `width`-byte samples.
double width_scale(int width);
// Throws AudioFileError for a width other than 1, 2 or 4 bytes.
void check_width(int width);

}  // namespace quorlen
