/*
 * Turns the frames a libav decoder gives into interleaved samples appended to a vector, as floats
 * or as integers of a requested width. Both converters go channel by channel: they find where the
 * channel lies in the frame, then write it to every channels-th slot past the vector's old end, so
 * successive calls build one continuous recording. The two append_frame overloads share one
 * template and differ in their storage type alone. The vector grows before any sample is
 * converted, so a call that throws midway leaves a tail of zeros or partly converted samples that
 * the caller has to discard.
 */
#include "engine/audio/decoded_frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/audio/decode.h"
#include "engine/audio/decoded_audio.h"

namespace quorlen::libav {

namespace {

// v * scale rounded to the nearest integer (ties to even) and clamped to
// [lo, hi] (whole numbers within 2^31). Clamping first gives the same value,
// since rounding is monotone and the bounds are whole; the rounding is then
// the addition of 1.5 * 2^52, which leaves no fraction bits, and its
// subtraction: exact for |x| < 2^51, in the default rounding mode that
// nearbyint follows too, without saving and restoring the floating-point
// environment on every call as nearbyint does.
inline int32_t float_to_width(double v, double scale, double lo, double hi) {
  constexpr double ROUNDER = 6755399441055744.0;  // 1.5 * 2^52
  // Full scale shows why the clamp is needed: 1.0 at a scale of 32768 gives 32768, which is
  // brought down to hi, 32767. Ties go to even, so 2.5 becomes 2 and 3.5 becomes 4.
  double x = v * scale;
  // With hi as the first argument a NaN would come out as hi, an ordinary loud sample, which is
  // why check_finite has to run before this function.
  x = std::min(hi, x);
  x = std::max(lo, x);
  // IEEE arithmetic (no -ffast-math here): the pair is never folded away.
  return static_cast<int32_t>((x + ROUNDER) - ROUNDER);
}

// Floating-point sources may hold NaN or infinity, which no integer or
// level stands for: such a file is refused rather than read as full scale.
template <class T>
void check_finite(const T* s, std::size_t n, std::size_t step) {
  bool finite = true;
  // Looks at one channel: n samples lying `step` elements apart. A frame with no samples passes.
  for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(s[i * step]);
  if (!finite)
    throw UnreadableMedia(UnreadableMedia::Problem::not_finite, "",
                          "the audio holds samples that are not finite numbers (NaN or infinity)");
}

}  // namespace

// Gives the width at which append_frame keeps 8-, 16- and 32-bit integer samples bit for bit,
// since its shifts are then zero. Planar and packed variants give the same answer. A format
// unknown here also gets 4 and is refused later, when its samples are converted.
int width_for_format(AVSampleFormat fmt) {
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      return 1;
    case AV_SAMPLE_FMT_S16:
      return 2;
    default:
      return 4;  // S32, S64, FLT, DBL
  }
}

// `channels` must be the frame's own channel count, as it sets both the stride of the reads and
// the space added to `out`.
void append_frame_float(const AVFrame& frame, int channels, std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t c = static_cast<std::size_t>(channels);
  const std::size_t base = out.size();
  out.resize(base + n * c);
  // Taken after the resize, which may have moved the storage.
  float* dst = out.data() + base;
  for (std::size_t k = 0; k < c; ++k) {
    // Planar frames keep each channel in a plane of its own, read from 0 in steps of 1. Packed
    // frames keep all channels in plane 0: in stereo, channel 1 is read at 1, 3, 5 and so on.
    // extended_data also reaches planes beyond the eight that AVFrame's data array can hold.
    const uint8_t* plane = planar ? frame.extended_data[k] : frame.extended_data[0];
    const std::size_t step = planar ? 1 : c;
    const std::size_t offset = planar ? 0 : k;
    float* d = dst + k;
    switch (packed) {
      case AV_SAMPLE_FMT_U8: {
        const uint8_t* s = plane + offset;
        // Unsigned 8-bit audio has its silence at 128: 0 becomes -1.0, 128 becomes 0 and 255
        // becomes 0.9921875.
        for (std::size_t i = 0; i < n; ++i) d[i * c] = static_cast<float>(int(s[i * step]) - 128) * (1.0f / 128);
        break;
      }
      case AV_SAMPLE_FMT_S16: {
        const int16_t* s = reinterpret_cast<const int16_t*>(plane) + offset;
        for (std::size_t i = 0; i < n; ++i) d[i * c] = static_cast<float>(s[i * step]) * (1.0f / 32768);
        break;
      }
      case AV_SAMPLE_FMT_S32: {
        const int32_t* s = reinterpret_cast<const int32_t*>(plane) + offset;
        // A float carries 24 significant bits, so 24-bit audio in the upper bytes converts
        // exactly, while full 32-bit values are rounded: 2147483647 becomes 1.0.
        const float inv = std::ldexp(1.0f, -31);
        for (std::size_t i = 0; i < n; ++i) d[i * c] = static_cast<float>(s[i * step]) * inv;
        break;
      }
      case AV_SAMPLE_FMT_S64: {
        const int64_t* s = reinterpret_cast<const int64_t*>(plane) + offset;
        const double inv = std::ldexp(1.0, -63);
        for (std::size_t i = 0; i < n; ++i) d[i * c] = static_cast<float>(static_cast<double>(s[i * step]) * inv);
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        const float* s = reinterpret_cast<const float*>(plane) + offset;
        check_finite(s, n, step);
        // Checked before copying, as the values are then taken over unscaled and unclipped.
        for (std::size_t i = 0; i < n; ++i) d[i * c] = s[i * step];
        break;
      }
      case AV_SAMPLE_FMT_DBL: {
        const double* s = reinterpret_cast<const double*>(plane) + offset;
        check_finite(s, n, step);
        for (std::size_t i = 0; i < n; ++i) d[i * c] = static_cast<float>(s[i * step]);
        break;
      }
      default:
        throw AudioFileError(std::string("unsupported sample format ") +
                             (av_get_sample_fmt_name(fmt) ? av_get_sample_fmt_name(fmt) : "?"));
    }
  }
}

namespace {

// The values of append_frame, stored as T (each fits: T is int16_t only for
// widths of 1 and 2 bytes).
template <class T>
void append_frame_as(const AVFrame& frame, int channels, int width, std::vector<T>& out) {
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t base = out.size();
  out.resize(base + n * static_cast<std::size_t>(channels));
  T* dst = out.data() + base;
  const int shift_bits = 8 * width;  // target bit depth
  // For width 2 this is 32768, with bounds -32768 and 32767; for width 4 the bounds are still
  // exact in a double.
  const double scale = std::ldexp(1.0, shift_bits - 1);
  const double lo = -scale, hi = scale - 1.0;

  for (int k = 0; k < channels; ++k) {
    const uint8_t* plane = planar ? frame.extended_data[k] : frame.extended_data[0];
    const std::size_t step = planar ? 1 : static_cast<std::size_t>(channels);
    const std::size_t offset = planar ? 0 : static_cast<std::size_t>(k);
    T* d = dst + k;
    const std::size_t dstep = static_cast<std::size_t>(channels);
    switch (packed) {
      case AV_SAMPLE_FMT_U8: {
        const uint8_t* s = plane + offset;
        // At width 2 the shift is 8, so 255 becomes 127 and then 32512. The shift is done on
        // unsigned values because shifting a negative number left is undefined before C++20.
        const int up = shift_bits - 8;
        for (std::size_t i = 0; i < n; ++i)
          d[i * dstep] = static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(int32_t(s[i * step]) - 128) << up));
        break;
      }
      case AV_SAMPLE_FMT_S16: {
        const int16_t* s = reinterpret_cast<const int16_t*>(plane) + offset;
        if (shift_bits >= 16) {
          const int up = shift_bits - 16;
          for (std::size_t i = 0; i < n; ++i)
            d[i * dstep] = static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(int32_t(s[i * step])) << up));
        } else {
          // Reached for width 1: the low 8 bits are dropped, rounding towards minus infinity, so
          // -1 stays -1 and 255 becomes 0.
          for (std::size_t i = 0; i < n; ++i) d[i * dstep] = static_cast<T>(int32_t(s[i * step]) >> (16 - shift_bits));
        }
        break;
      }
      case AV_SAMPLE_FMT_S32: {
        const int32_t* s = reinterpret_cast<const int32_t*>(plane) + offset;
        // Zero at width 4; at width 2 the upper 16 bits are kept.
        const int down = 32 - shift_bits;
        for (std::size_t i = 0; i < n; ++i) d[i * dstep] = static_cast<T>(s[i * step] >> down);
        break;
      }
      case AV_SAMPLE_FMT_S64: {
        const int64_t* s = reinterpret_cast<const int64_t*>(plane) + offset;
        const int down = 64 - shift_bits;
        for (std::size_t i = 0; i < n; ++i) d[i * dstep] = static_cast<T>(s[i * step] >> down);
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        const float* s = reinterpret_cast<const float*>(plane) + offset;
        check_finite(s, n, step);
        for (std::size_t i = 0; i < n; ++i) d[i * dstep] = static_cast<T>(float_to_width(s[i * step], scale, lo, hi));
        break;
      }
      case AV_SAMPLE_FMT_DBL: {
        const double* s = reinterpret_cast<const double*>(plane) + offset;
        check_finite(s, n, step);
        for (std::size_t i = 0; i < n; ++i) d[i * dstep] = static_cast<T>(float_to_width(s[i * step], scale, lo, hi));
        break;
      }
      default:
        throw AudioFileError(std::string("unsupported sample format ") +
                             (av_get_sample_fmt_name(fmt) ? av_get_sample_fmt_name(fmt) : "?"));
    }
  }
}

}  // namespace

void append_frame(const AVFrame& frame, int channels, int width, std::vector<int32_t>& out) {
  append_frame_as(frame, channels, width, out);
}

void append_frame(const AVFrame& frame, int channels, int width, std::vector<int16_t>& out) {
  // Refused before `out` grows: the narrowing cast in the template would otherwise silently keep
  // just the low 16 bits of a 4-byte sample.
  if (width > 2) throw AudioFileError("samples of " + std::to_string(width) + " bytes do not fit 16-bit storage");
  append_frame_as(frame, channels, width, out);
}

}  // namespace quorlen::libav
