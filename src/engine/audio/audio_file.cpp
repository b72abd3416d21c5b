/*
 * Decodes media files into interleaved samples through the libav libraries, reshapes such samples
 * in memory and writes them as WAV. Integer and float decoding share decode_stream: open_media
 * recognises the container from its content, the declared length is checked, then packets are
 * decoded and each frame is checked against the limits before it is appended. A caller either
 * keeps the whole recording or receives blocks that are dropped after its callback. Integer
 * samples sit in int32_t on the scale of their sample width (1, 2 or 4 bytes), so samples and
 * width must travel together. A WavWriter is told its frame count first and must receive exactly
 * that many before finish.
 */
#include "engine/audio/audio_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "engine/base/run_pieces.h"
#include "engine/base/usable_cores.h"

namespace quorlen {

namespace {

// --- RAII for libav handles ---------------------------------------------

struct FormatCloser {
  // The context is opened with AVFMT_FLAG_CUSTOM_IO, so closing it leaves the file handle open;
  // IoCloser closes that one.
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct FormatFreer {  // for a context not yet opened by avformat_open_input
  void operator()(AVFormatContext* p) const { avformat_free_context(p); }
};
struct IoCloser {
  void operator()(AVIOContext* p) const { avio_closep(&p); }
};
struct CodecCloser {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct SwrFreer {
  void operator()(SwrContext* p) const { swr_free(&p); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using IoPtr = std::unique_ptr<AVIOContext, IoCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

// RAII for an AVChannelLayout value (it may own a custom map).
struct ChannelLayout {
  AVChannelLayout layout{};
  explicit ChannelLayout(int channels) { av_channel_layout_default(&layout, channels); }
  ~ChannelLayout() { av_channel_layout_uninit(&layout); }
  // A copy would share the custom map, and both destructors would free it.
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
};

std::string av_message(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) std::snprintf(buf, sizeof buf, "libav error %d", code);
  return buf;
}

[[noreturn]] void fail_decode(const std::string& path, const std::string& reason) {
  throw AudioFileError("cannot decode '" + path + "': " + reason);
}

void check_decode(int code, const std::string& path, const char* what) {
  // libav reports failure by a negative code; zero and positive results, such as a count or a
  // score, pass.
  if (code < 0) fail_decode(path, std::string(what) + ": " + av_message(code));
}

// Output width in bytes for a decoder sample format (see audio_file.h).
int width_for_format(AVSampleFormat fmt) {
  // Planar formats are turned into their packed twin first, so S16P and S16 share one case. A
  // format that is not supported gets 4 here and is refused later, when its first frame is
  // appended.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      return 1;
    case AV_SAMPLE_FMT_S16:
      return 2;
    default:
      return 4;  // S32, S64, FLT, DBL
  }
}

// Rounds first and clamps before the cast, because converting a double outside the int32_t range
// is undefined. At width 4 the value 1.0 scales to 2147483648, one too many, and is clamped to
// 2147483647; 0.5 gives 1073741824.
int32_t float_to_width(double v, double scale, double lo, double hi) {
  double x = std::nearbyint(v * scale);
  x = std::min(hi, x);
  x = std::max(lo, x);
  return static_cast<int32_t>(x);
}

// Floating-point sources may hold NaN or infinity, which no integer or
// level stands for: such a file is refused rather than read as full scale.
template <class T>
void check_finite(const T* s, std::size_t n, std::size_t step) {
  bool finite = true;
  // For interleaved data `step` is the channel count, so one call covers a single channel and the
  // caller repeats it for the others.
  for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(s[i * step]);
  if (!finite) throw AudioFileError("the audio holds samples that are not finite numbers (NaN or infinity)");
}

// Appends the samples of one decoded frame, interleaved, as floats with full
// scale 1.0: integers divided by 2^(bits - 1), floating-point values kept
// as they are (beyond full scale too).
void append_frame_float(const AVFrame& frame, int channels, std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t c = static_cast<std::size_t>(channels);
  const std::size_t base = out.size();
  out.resize(base + n * c);
  float* dst = out.data() + base;
  for (std::size_t k = 0; k < c; ++k) {
    // extended_data is used and not data, because data has room for 8 plane pointers only, while
    // extended_data reaches the planes of all channels.
    const uint8_t* plane = planar ? frame.extended_data[k] : frame.extended_data[0];
    // Channel 1 of interleaved stereo starts at offset 1 and moves by 2, reading s[1], s[3] and so
    // on; a planar channel reads its own plane from the start, one by one. The output is
    // interleaved in both cases.
    const std::size_t step = planar ? 1 : c;
    const std::size_t offset = planar ? 0 : k;
    float* d = dst + k;
    switch (packed) {
      case AV_SAMPLE_FMT_U8: {
        const uint8_t* s = plane + offset;
        // 8-bit samples are unsigned with silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255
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
        const float inv = std::ldexp(1.0f, -31);
        // A float has 24 significant bits, so the conversion rounds large values: 2147483647
        // becomes exactly 1.0.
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
        // Checked before the copy, so a refused frame ends the decode with an exception before its
        // values reach a callback.
        check_finite(s, n, step);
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

// Appends the samples of one decoded frame, interleaved, at `width` bytes.
void append_frame(const AVFrame& frame, int channels, int width, std::vector<int32_t>& out) {
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t base = out.size();
  out.resize(base + n * static_cast<std::size_t>(channels));
  int32_t* dst = out.data() + base;
  // Width 2 gives 16 bits, a scale of 32768 and the range -32768 to 32767. The width is settled
  // once per stream, but the format is read from each frame, so the cases below convert to
  // whatever width was chosen.
  const int shift_bits = 8 * width;  // target bit depth
  const double scale = std::ldexp(1.0, shift_bits - 1);
  const double lo = -scale, hi = scale - 1.0;

  for (int k = 0; k < channels; ++k) {
    const uint8_t* plane = planar ? frame.extended_data[k] : frame.extended_data[0];
    const std::size_t step = planar ? 1 : static_cast<std::size_t>(channels);
    const std::size_t offset = planar ? 0 : static_cast<std::size_t>(k);
    int32_t* d = dst + k;
    const std::size_t dstep = static_cast<std::size_t>(channels);
    switch (packed) {
      case AV_SAMPLE_FMT_U8: {
        const uint8_t* s = plane + offset;
        // The sample is centred on zero, then moved up to the target depth; at width 1 the shift
        // is 0. It is shifted as unsigned because shifting a negative signed value left is
        // undefined before C++20.
        const int up = shift_bits - 8;
        for (std::size_t i = 0; i < n; ++i)
          d[i * dstep] = static_cast<int32_t>(static_cast<uint32_t>(int32_t(s[i * step]) - 128) << up);
        break;
      }
      case AV_SAMPLE_FMT_S16: {
        const int16_t* s = reinterpret_cast<const int16_t*>(plane) + offset;
        if (shift_bits >= 16) {
          const int up = shift_bits - 16;
          for (std::size_t i = 0; i < n; ++i)
            d[i * dstep] = static_cast<int32_t>(static_cast<uint32_t>(int32_t(s[i * step])) << up);
        } else {
          // Narrowing drops the low bits and rounds downward: at width 1 the sample 300 becomes 1,
          // and -1 stays -1.
          for (std::size_t i = 0; i < n; ++i) d[i * dstep] = int32_t(s[i * step]) >> (16 - shift_bits);
        }
        break;
      }
      case AV_SAMPLE_FMT_S32: {
        const int32_t* s = reinterpret_cast<const int32_t*>(plane) + offset;
        // At width 4 nothing is shifted; at width 2 the top 16 bits are kept.
        const int down = 32 - shift_bits;
        for (std::size_t i = 0; i < n; ++i) d[i * dstep] = s[i * step] >> down;
        break;
      }
      case AV_SAMPLE_FMT_S64: {
        const int64_t* s = reinterpret_cast<const int64_t*>(plane) + offset;
        // The top bits are kept, so the result fits int32_t at each of the widths: at width 4 the
        // shift is 32.
        const int down = 64 - shift_bits;
        for (std::size_t i = 0; i < n; ++i) d[i * dstep] = static_cast<int32_t>(s[i * step] >> down);
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        const float* s = reinterpret_cast<const float*>(plane) + offset;
        check_finite(s, n, step);
        for (std::size_t i = 0; i < n; ++i) d[i * dstep] = float_to_width(s[i * step], scale, lo, hi);
        break;
      }
      case AV_SAMPLE_FMT_DBL: {
        const double* s = reinterpret_cast<const double*>(plane) + offset;
        check_finite(s, n, step);
        for (std::size_t i = 0; i < n; ++i) d[i * dstep] = float_to_width(s[i * step], scale, lo, hi);
        break;
      }
      default:
        throw AudioFileError(std::string("unsupported sample format ") +
                             (av_get_sample_fmt_name(fmt) ? av_get_sample_fmt_name(fmt) : "?"));
    }
  }
}

// For a RIFF/WAVE file: how many bytes of the data chunk its header declares
// beyond the end of the file (0 when complete, or when the size is left open
// as streaming writers do).
int64_t wav_declared_data_shortfall(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  // Owns the handle, so each of the returns below closes it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  unsigned char head[12];
  // A file too short for the header, or with another signature such as RF64, counts as complete
  // here.
  if (std::fread(head, 1, 12, f) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return 0;
  uint64_t pos = 12;
  // Both conditions end the walk on damaged files: a chunk header must lie wholly inside the file,
  // and at most 1000 chunks are looked at.
  for (int guard = 0; guard < 1000 && pos + 8 <= size; ++guard) {
    unsigned char ch[8];
    if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8) return 0;
    // Chunk sizes are little-endian and put together byte by byte, whatever the byte order of the
    // host.
    const uint32_t len = uint32_t(ch[4]) | (uint32_t(ch[5]) << 8) | (uint32_t(ch[6]) << 16) | (uint32_t(ch[7]) << 24);
    if (std::memcmp(ch, "data", 4) == 0) {
      if (len == 0 || len == 0xFFFFFFFFu) return 0;
      // With a file of 1044 bytes and the data header at 36, the samples start at 44 and 1000
      // bytes are there. A declared length of 2000 then gives a shortfall of 1000.
      const uint64_t available = size - (pos + 8);
      return len > available ? static_cast<int64_t>(len - available) : 0;
    }
    // Chunks start at even offsets, so an odd length is followed by a pad byte: a 5-byte chunk at
    // 12 puts the next one at 12 + 8 + 5 + 1 = 26. The sum is made in 64 bits, so a huge length
    // cannot wrap round to an earlier position.
    pos += 8 + uint64_t(len) + (len & 1);
  }
  return 0;
}

// Full scale of a width: 128, 32768 or 2147483648. It is the size of the most negative sample; the
// largest positive one is 1 less.
double width_scale(int width) { return std::ldexp(1.0, 8 * width - 1); }

// 3 is not a width for samples in memory: deeper sources than 16 bits are decoded to 4 bytes. 24
// bits exist only as an encoding of WavWriter.
void check_width(int width) {
  if (width != 1 && width != 2 && width != 4)
    throw AudioFileError("unsupported sample width " + std::to_string(width) + " (expected 1, 2 or 4 bytes)");
}

}  // namespace

int64_t DecodedAudio::duration_ms() const {
  if (frame_rate <= 0) return 0;
  // Multiplied before dividing so that fractions of a second survive: 66150 frames at 44100 Hz
  // give 1500 ms. Part of a millisecond is dropped.
  return static_cast<int64_t>(frame_count()) * 1000 / frame_rate;
}

// One list serves the probe in open_media, libav's own format_whitelist and the ffmpeg command
// lines, so all three accept the same containers. The literals join into one string, so each line
// but the last must end with a comma.
const char* const ACCEPTED_MEDIA_FORMATS =
    // PCM containers (RF64 and BW64 are read by "wav")
    "wav,w64,aiff,caf,au,voc,sox,"
    // audio streams and files
    "mp3,aac,loas,ac3,eac3,dts,dtshd,truehd,mlp,flac,ogg,wv,ape,tta,mpc,mpc8,amr,amrnb,amrwb,xwma,dsf,"
    // audio and video containers
    "mov,matroska,mpegts,mpeg,avi,asf,flv,mxf,dv,nut,rm";

std::vector<std::string> ffmpeg_input(const std::string& path) {
  // ffmpeg applies options to the input that follows them, so both lists must stand before -i and
  // be repeated for each input.
  return {"-protocol_whitelist", "file", "-format_whitelist", ACCEPTED_MEDIA_FORMATS, "-i", path};
}

std::vector<std::string> ffmpeg_command(std::initializer_list<std::string> inputs,
                                        std::initializer_list<std::string> rest) {
  // -y lets ffmpeg overwrite an existing output without asking. Two inputs give "ffmpeg -y", two
  // groups of input options with their paths, then `rest`, which has to come last because the
  // output belongs after the inputs.
  std::vector<std::string> argv{"ffmpeg", "-y"};
  for (const std::string& input : inputs)
    for (std::string& arg : ffmpeg_input(input)) argv.push_back(std::move(arg));
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

namespace {

[[noreturn]] void refuse_format(const char* name) {
  throw MediaRefused(MediaRefused::Reason::format,
                     std::string("Unsupported file: only audio and video files are accepted (this file is read as '") +
                         (name ? name : "?") + "', which is not one of them)");
}

[[noreturn]] void refuse_channels(int channels) {
  throw MediaRefused(MediaRefused::Reason::channels,
                     "The recording has " + std::to_string(channels) + " channels; at most " +
                         std::to_string(MAX_AUDIO_CHANNELS) + " channels are accepted");
}

[[noreturn]] void refuse_length() {
  throw MediaRefused(MediaRefused::Reason::length,
                     "The recording is too long: at most " + std::to_string(MAX_AUDIO_SECONDS / 3600) +
                         " hours of audio are accepted");
}

[[noreturn]] void refuse_samples() {
  throw MediaRefused(MediaRefused::Reason::length,
                     "The recording holds too many samples: at most " + std::to_string(MAX_AUDIO_SAMPLES) +
                         " in all (six hours of stereo at 48 kHz, fewer hours for more channels or a higher "
                         "sample rate) are accepted");
}

// Frames (times channels) beyond the limits: refused.
void check_length(int64_t frames, int frame_rate, int channels) {
  // Exactly the limit is accepted. The next test divides the limit by the channels, since frames
  // times channels could overflow for a length taken from a damaged header.
  if (frame_rate > 0 && frames > MAX_AUDIO_SECONDS * static_cast<int64_t>(frame_rate)) refuse_length();
  if (channels > 0 && frames > MAX_AUDIO_SAMPLES / channels) refuse_samples();
}

// A demuxer that wants to open a further file or address (a playlist's
// entries, say) is refused: a user's file is read alone.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct DictFreer {
  // Passed by address: avformat_open_input replaces the dictionary by one with the entries it did
  // not use, and the destructor frees whatever is left.
  AVDictionary* dict = nullptr;
  ~DictFreer() { av_dict_free(&dict); }
};

// A media file opened for reading through our own file handle, restricted to
// the accepted demuxers, with its stream information read.
struct OpenedMedia {
  IoPtr io;  // declared first: the format context reads through it until it is closed
  FormatPtr fmt;
  int audio_stream = -1;  // first audio stream, -1 when there is none
};

OpenedMedia open_media(const std::string& path) {
  // This setting holds for the whole process, so it silences libav's log for other users of the
  // library too; failures are reported by exceptions instead.
  av_log_set_level(AV_LOG_QUIET);
  std::error_code ec;
  // With an error code the test gives false and does not throw when the path cannot be looked up.
  // A directory is turned away here as well.
  if (!std::filesystem::is_regular_file(path, ec)) fail_decode(path, "no such file");

  // Open the file ourselves and probe with an empty name, so that the format
  // is recognised from the content alone, never from the file extension.
  OpenedMedia media;
  AVIOContext* io_raw = nullptr;
  check_decode(avio_open(&io_raw, path.c_str(), AVIO_FLAG_READ), path, "cannot open");
  media.io.reset(io_raw);
  const AVInputFormat* probed = nullptr;
  // Probing reads from the handle and then puts the bytes back in its buffer, so that
  // avformat_open_input starts at the beginning again. A result of 0 or more is a score, not an
  // error.
  const int probe_rc = av_probe_input_buffer2(media.io.get(), &probed, "", nullptr, 0, 0);
  if (probe_rc < 0) {
    if (probe_rc == AVERROR_INVALIDDATA) fail_decode(path, "not a recognised audio or video file (or the file is damaged)");
    check_decode(probe_rc, path, "cannot read");
  }
  // A demuxer's name can be a list of its own, such as "matroska,webm"; av_match_list accepts it
  // when any entry is in both lists.
  if (!probed || av_match_list(probed->name, ACCEPTED_MEDIA_FORMATS, ',') <= 0) refuse_format(probed ? probed->name : nullptr);

  // Held by FormatFreer while it is not yet opened, then released just before the call that takes
  // it over.
  std::unique_ptr<AVFormatContext, FormatFreer> pending(avformat_alloc_context());
  if (!pending) fail_decode(path, "out of memory");
  pending->pb = media.io.get();
  // Tells libav that the handle belongs to the caller. Without the flag both closers would close
  // it.
  pending->flags |= AVFMT_FLAG_CUSTOM_IO;
  pending->io_open = refuse_nested_open;
  DictFreer options;
  // The demuxer is already chosen, but the lists also go into the context, where libav checks them
  // itself when it opens the input.
  av_dict_set(&options.dict, "format_whitelist", ACCEPTED_MEDIA_FORMATS, 0);
  av_dict_set(&options.dict, "protocol_whitelist", "file", 0);
  AVFormatContext* fmt_raw = pending.release();
  // On failure avformat_open_input frees the context itself.
  const int open_rc = avformat_open_input(&fmt_raw, "", probed, &options.dict);
  if (open_rc < 0) {
    if (open_rc == AVERROR_INVALIDDATA) fail_decode(path, "not a recognised audio or video file (or the file is damaged)");
    check_decode(open_rc, path, "cannot read");
  }
  media.fmt.reset(fmt_raw);
  check_decode(avformat_find_stream_info(media.fmt.get(), nullptr), path, "cannot read stream information");
  // The index stays -1 for a file without audio, which is no error here: decode_stream fails on
  // it, while check_media_file returns 0.
  for (unsigned i = 0; i < media.fmt->nb_streams; ++i) {
    if (media.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      media.audio_stream = static_cast<int>(i);
      break;
    }
  }
  return media;
}

// The frame count the container states for `stream` at `frame_rate`, or -1.
int64_t declared_frames(const AVFormatContext& fmt, const AVStream& stream, int frame_rate) {
  if (frame_rate <= 0) return -1;
  // The stream's own duration comes first, as the container's may cover a longer video stream. The
  // latter counts in AV_TIME_BASE units (microseconds): 10000000 at 48000 Hz are 480000 frames.
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
    return av_rescale_q(stream.duration, stream.time_base, AVRational{1, frame_rate});
  if (fmt.duration != AV_NOPTS_VALUE && fmt.duration > 0) return av_rescale(fmt.duration, frame_rate, AV_TIME_BASE);
  return -1;
}

// Refuses, before decoding, a stream beyond the limits as its container
// declares it. A length guessed from the bit rate alone is left to the
// check while decoding (it may be far off either way).
void check_declared_limits(const AVFormatContext& fmt, const AVStream& stream) {
  const int channels = stream.codecpar->ch_layout.nb_channels;
  // Comes before the early return below, so the channel limit holds even when the length is just
  // an estimate.
  if (channels > MAX_AUDIO_CHANNELS) refuse_channels(channels);
  if (fmt.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return;
  const int rate = stream.codecpar->sample_rate;
  const int64_t frames = declared_frames(fmt, stream, rate);
  // An unknown length (-1) is left to the check while decoding. An unknown channel count of 0 is
  // taken as 1, the least the stream can have.
  if (frames > 0) check_length(frames, rate, std::max(channels, 1));
}

// Decodes the first audio stream of `path` into `out`. After each packet
// with new frames `on_frames` sees `out` and the container's frame count;
// unless `keep`, the frames are then dropped from `out` (the storage stays).
// Returns the number of frames decoded.
void append_decoded(const AVFrame& frame, int channels, int width, DecodedAudio& out) {
  append_frame(frame, channels, width, out.samples);
}
void append_decoded(const AVFrame& frame, int channels, int /*width*/, FloatAudio& out) {
  append_frame_float(frame, channels, out.samples);
}
// The overloads are picked by the type of `out`, which lets decode_stream be written once.
// FloatAudio has no sample width, so its version does nothing.
void set_width(DecodedAudio& out, int width) { out.sample_width = width; }
void set_width(FloatAudio& /*out*/, int /*width*/) {}

// Decodes into integers (DecodedAudio) or floats (FloatAudio).
template <class Out>
int64_t decode_stream(const std::string& path, Out& out, bool keep,
                      const std::function<void(const Out&, int64_t)>& on_frames) {
  out.samples.clear();  // the storage stays for the new samples
  OpenedMedia media = open_media(path);
  AVFormatContext* fmt = media.fmt.get();
  const int first_audio = media.audio_stream;
  if (first_audio < 0) fail_decode(path, "no audio stream");
  AVStream* stream = fmt->streams[first_audio];
  check_declared_limits(*fmt, *stream);
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) fail_decode(path, std::string("no decoder for codec ") + avcodec_get_name(stream->codecpar->codec_id));

  CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) fail_decode(path, "out of memory");
  // The parameters hold the rate, the channels and the codec's setup data from the container, so
  // they must be copied before the decoder is opened.
  check_decode(avcodec_parameters_to_context(dec.get(), stream->codecpar), path, "bad codec parameters");
  check_decode(avcodec_open2(dec.get(), codec, nullptr), path, "cannot open decoder");

  // Lets the demuxer skip video and other streams. Packets of another stream may still arrive, so
  // the read loop tests the index too.
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != first_audio) fmt->streams[i]->discard = AVDISCARD_ALL;

  // The rate, the channels and the format can still be unknown here, for codecs that state them
  // only in the data. 0 then means "not yet known", and `drain` fills them in from the first
  // frame.
  out.frame_rate = dec->sample_rate;
  out.channels = dec->ch_layout.nb_channels;
  if (out.channels > MAX_AUDIO_CHANNELS) refuse_channels(out.channels);
  int width = dec->sample_fmt != AV_SAMPLE_FMT_NONE ? width_for_format(dec->sample_fmt) : 0;

  // Expected length, when the container states it: reserve once so that a
  // long file is decoded straight into its final vector.
  const int64_t expected_frames = declared_frames(*fmt, *stream, out.frame_rate);
  if (keep && expected_frames > 0 && out.channels > 0) {
    // Ten seconds of stereo at 48000 Hz reserve (480000 + 96000) * 2 = 1152000 samples. The cap at
    // MAX_AUDIO_SAMPLES keeps a false length in the container from asking for more memory than a
    // recording may use.
    const int64_t margin = out.frame_rate * 2LL;  // estimates of lossy streams are approximate
    const int64_t want = std::min((expected_frames + margin) * out.channels, MAX_AUDIO_SAMPLES);
    out.samples.reserve(static_cast<std::size_t>(want));
  }

  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) fail_decode(path, "out of memory");

  int bad_packets = 0;
  std::string last_error;
  int64_t dropped_frames = 0;  // handed over and dropped (when !keep)
  bool any_frames = false;
  // Takes out all frames the decoder has ready, until it wants more input (EAGAIN) or has ended
  // (EOF). Run after each packet, it leaves the decoder empty, which is why the read loop does not
  // resend a packet that met EAGAIN.
  auto drain = [&]() {
    for (;;) {
      const int rc = avcodec_receive_frame(dec.get(), frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) {
        if (rc == AVERROR_INVALIDDATA) {  // a damaged frame: skip it as ffmpeg does
          ++bad_packets;
          last_error = av_message(rc);
          continue;
        }
        check_decode(rc, path, "decoding failed");
      }
      const int ch = frame->ch_layout.nb_channels;
      if (out.channels <= 0) out.channels = ch;
      if (out.frame_rate <= 0) out.frame_rate = frame->sample_rate;
      if (width == 0) width = width_for_format(static_cast<AVSampleFormat>(frame->format));
      // `out` has one channel count and one rate for all its samples, so a change in mid-stream
      // cannot be represented and ends the decode.
      if (ch != out.channels) fail_decode(path, "channel count changes within the stream");
      if (frame->sample_rate != out.frame_rate) fail_decode(path, "sample rate changes within the stream");
      if (ch > MAX_AUDIO_CHANNELS) refuse_channels(ch);
      // Refused before the frame is stored: memory never grows past the limit.
      check_length(dropped_frames + static_cast<int64_t>(out.frame_count()) + frame->nb_samples, out.frame_rate, ch);
      try {
        append_decoded(*frame, ch, width, out);
      } catch (const AudioFileError& e) {
        // append_decoded does not know the file, so its error is thrown again with the path in
        // front.
        fail_decode(path, e.what());
      }
      any_frames = any_frames || frame->nb_samples > 0;
      av_frame_unref(frame.get());
    }
  };

  std::size_t reported = 0;
  auto report_progress = [&] {
    // With `keep`, `reported` is the size at the last callback. Without it `out` is emptied each
    // time and `reported` stays 0, so the test then means "no new frames". Packets that gave
    // nothing cause no callback.
    if (out.samples.size() == reported) return;
    // Set before the callback, so that it sees samples and width that belong together.
    set_width(out, width);
    if (on_frames) on_frames(out, expected_frames);
    if (keep) {
      reported = out.samples.size();
    } else {
      // Counted before the clear, since frame_count comes from the samples. The limit check in
      // `drain` adds this number, so the length limit also holds for a recording read in blocks.
      dropped_frames += static_cast<int64_t>(out.frame_count());
      out.samples.clear();
    }
  };

  for (;;) {
    const int rc = av_read_frame(fmt, pkt.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      // A read error at the end of the file ends the loop like a normal end, so the audio decoded
      // up to there is kept.
      if (avio_feof(fmt->pb)) break;  // truncated at the end: checked below
      check_decode(rc, path, "cannot read");
    }
    if (pkt->stream_index == first_audio) {
      const int send = avcodec_send_packet(dec.get(), pkt.get());
      if (send == AVERROR_INVALIDDATA) {
        // A damaged packet is counted and passed over; it becomes an error only if the whole
        // stream gives no audio.
        ++bad_packets;
        last_error = av_message(send);
      } else if (send < 0 && send != AVERROR(EAGAIN)) {
        av_packet_unref(pkt.get());
        check_decode(send, path, "decoding failed");
      }
    }
    // Done for packets of any stream, since the same packet object is filled again by the next
    // read.
    av_packet_unref(pkt.get());
    drain();
    report_progress();
  }
  // A null packet tells the decoder that the input has ended. Codecs that hold frames back release
  // them now; without this and the last `drain` the end of the recording would be missing.
  const int flush = avcodec_send_packet(dec.get(), nullptr);
  if (flush < 0 && flush != AVERROR_EOF) check_decode(flush, path, "decoding failed");
  drain();
  report_progress();

  if (out.channels <= 0 || out.frame_rate <= 0) fail_decode(path, "the audio stream has no usable format");
  // Damage is tolerated as long as some audio came out. A stream with no frames and no damage
  // passes as an empty recording.
  if (!any_frames && bad_packets > 0) fail_decode(path, "no decodable audio (" + last_error + ")");
  // No frame came and the decoder named no format: 2 is a valid width, so the empty result can
  // still be written as WAV.
  if (width == 0) width = 2;
  set_width(out, width);

  // A cut WAV file decodes without an error, as PCM simply stops at the end of the file. The
  // header is therefore compared with the file size afterwards.
  if (std::strcmp(fmt->iformat->name, "wav") == 0) {
    const int64_t declared = wav_declared_data_shortfall(path);
    if (declared > 0)
      fail_decode(path, "file is truncated (" + std::to_string(declared) + " bytes of audio data missing)");
  }
  // One of the two is 0: with `keep` nothing was dropped, and without it the last report emptied
  // `out`.
  return dropped_frames + static_cast<int64_t>(out.frame_count());
}

}  // namespace

DecodedAudio decode_audio_file(const std::string& path) {
  DecodedAudio out;
  decode_audio_file_into(path, out, {});
  return out;
}

void decode_audio_file_into(const std::string& path, DecodedAudio& out, const DecodeProgress& on_frames) {
  // An empty function must not be wrapped: the lambda would make decode_stream's callback
  // non-empty, and calling the empty one inside it would throw std::bad_function_call.
  if (on_frames) {
    decode_stream<DecodedAudio>(path, out, /*keep=*/true, [&](const DecodedAudio& so_far, int64_t) { on_frames(so_far); });
  } else {
    decode_stream<DecodedAudio>(path, out, /*keep=*/true, {});
  }
}

int64_t decode_audio_file_blocks(const std::string& path, const DecodeBlock& on_block) {
  // One block is reused for the whole file and cleared after each callback, so on_block must copy
  // what it wants to keep.
  DecodedAudio block;
  return decode_stream<DecodedAudio>(path, block, /*keep=*/false, on_block);
}

std::size_t FloatAudio::frame_count() const {
  // Without a channel count there are no frames; the test also avoids a division by zero.
  return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
}

void decode_audio_file_float(const std::string& path, FloatAudio& out, const FloatDecodeProgress& on_frames) {
  if (on_frames) {
    decode_stream<FloatAudio>(path, out, /*keep=*/true, [&](const FloatAudio& so_far, int64_t) { on_frames(so_far); });
  } else {
    decode_stream<FloatAudio>(path, out, /*keep=*/true, {});
  }
}

int check_media_file(const std::string& path) {
  OpenedMedia media;
  try {
    // The members are moved in the order of their declaration, the handle before the context. That
    // is harmless because `media` is still empty; over an opened one it would close the handle
    // while the old context still used it.
    media = open_media(path);
  } catch (const MediaRefused&) {
    // Stands first so that a refusal reaches the caller, while the next handler turns other
    // failures into 0.
    throw;
  } catch (const AudioFileError&) {
    return 0;  // unreadable: left for the program that reads it to report
  }
  if (media.audio_stream < 0) return 0;
  const AVStream& stream = *media.fmt->streams[media.audio_stream];
  check_declared_limits(*media.fmt, stream);
  return stream.codecpar->ch_layout.nb_channels;
}

DecodedAudio audio_from_raw(const std::string& raw_le_bytes, int frame_rate, int sample_width, int channels) {
  check_width(sample_width);
  if (channels < 1) throw AudioFileError("channel count must be at least 1");
  if (frame_rate <= 0) throw AudioFileError("frame rate must be positive");
  const std::size_t frame_bytes = static_cast<std::size_t>(sample_width) * static_cast<std::size_t>(channels);
  // Two channels of 2 bytes make frames of 4 bytes, so 10 bytes are refused: 2 would be left over.
  // An empty string passes and gives audio without frames.
  if (raw_le_bytes.size() % frame_bytes != 0)
    throw AudioFileError("raw audio of " + std::to_string(raw_le_bytes.size()) +
                         " bytes is not a whole number of frames of " + std::to_string(frame_bytes) + " bytes");
  DecodedAudio out;
  out.frame_rate = frame_rate;
  out.sample_width = sample_width;
  out.channels = channels;
  // Counts samples over all channels, not frames.
  const std::size_t n = raw_le_bytes.size() / static_cast<std::size_t>(sample_width);
  out.samples.resize(n);
  const auto* b = reinterpret_cast<const unsigned char*>(raw_le_bytes.data());
  switch (sample_width) {
    case 1:
      // One-byte raw samples are signed, unlike those in a WAV file: the byte 0xFF is -1.
      for (std::size_t i = 0; i < n; ++i) out.samples[i] = static_cast<int8_t>(b[i]);
      break;
    // Low byte first. The way through uint16_t and int16_t brings the sign back: the bytes 00 80
    // give 0x8000, which is -32768.
    case 2:
      for (std::size_t i = 0; i < n; ++i)
        out.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = b + 4 * i;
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
    // 64 bits, since the sum of a few 4-byte samples near full scale overflows 32.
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
    // The sum's sign bit is added before the shift, which alone would round down: -3 becomes -2,
    // then -1, where a plain shift gives -2. A sum of 3 has nothing added and gives 1.
    d[i] = static_cast<int32_t>((sum + static_cast<int64_t>(static_cast<uint64_t>(sum) >> 63)) >> 1);
  }
}

}  // namespace

DecodedAudio to_mono(const DecodedAudio& audio) {
  // Mono audio comes back as an unchanged copy.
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
  switch (audio.channels) {
    case 2: mix_down_stereo(s, n, d); break;
    case 3: mix_down<3>(s, n, d); break;
    case 4: mix_down<4>(s, n, d); break;
    case 5: mix_down<5>(s, n, d); break;
    case 6: mix_down<6>(s, n, d); break;
    case 8: mix_down<8>(s, n, d); break;
    // Other counts, such as 7, are divided at run time, with the same truncated mean as the fixed
    // versions.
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

namespace {

// Interleaved samples of one rate and channel count, as the resampler sees them.
template <class T>
struct SampleSpan {
  // Not owned: the audio the span was made from must stay alive and unchanged while the resampling
  // threads read it.
  const T* samples;
  int frame_rate;
  int channels;
};

// Integer samples of any width go in as 32-bit values without being scaled up. A 2-byte sample of
// 1000 enters as 1000, and as the filter is linear the output is on the 2-byte scale again.
template <class T>
constexpr AVSampleFormat SAMPLE_FORMAT = std::is_same_v<T, float> ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;

// Resamples input frames [first, first + count) of `audio` with a resampler
// of its own, appending the output frames to `out` (interleaved); flushes the
// resampler's tail when `flush`.
template <class T>
void resample_range(const SampleSpan<T>& audio, int frame_rate, int64_t first, int64_t count, bool flush,
                    std::vector<T>& out) {
  ChannelLayout layout(audio.channels);
  SwrContext* raw = nullptr;
  // Input and output get the same layout, so channels are resampled side by side and not mixed.
  int rc = swr_alloc_set_opts2(&raw, &layout.layout, SAMPLE_FORMAT<T>, frame_rate, &layout.layout,
                               SAMPLE_FORMAT<T>, audio.frame_rate, 0, nullptr);
  // Owned before the result is tested, so that each throw below frees the resampler.
  SwrPtr swr(raw);
  if (rc < 0) throw AudioFileError("cannot set up resampling: " + av_message(rc));
  // Float internals: exact for 1- and 2-byte samples, 24 significant bits for 4-byte.
  rc = av_opt_set_sample_fmt(swr.get(), "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
  if (rc < 0) throw AudioFileError("cannot set up resampling: " + av_message(rc));
  rc = swr_init(swr.get());
  if (rc < 0) throw AudioFileError("cannot set up resampling: " + av_message(rc));

  const int c = audio.channels;
  // 65536 frames from 44100 to 16000 Hz need 23778, and with the spare 256 the vector gets room
  // for 24034. It is a first estimate; `run` enlarges the vector when the resampler may give more.
  const int64_t expect = av_rescale_rnd(count, frame_rate, audio.frame_rate, AV_ROUND_UP) + 256;
  const int64_t base = static_cast<int64_t>(out.size() / c);
  out.resize(static_cast<std::size_t>((base + expect) * c));
  int64_t written = base;
  auto run = [&](const T* in, int in_count) {
    for (;;) {
      // An upper limit that includes input still held in the filter, so a single call can take in
      // the whole chunk.
      const int room_needed = swr_get_out_samples(swr.get(), in_count);
      if (room_needed < 0) throw AudioFileError("resampling failed: " + av_message(room_needed));
      const int64_t have = static_cast<int64_t>(out.size() / c) - written;
      // Enlarging may move the storage, so the destination pointer is computed after it.
      if (have < room_needed) out.resize(static_cast<std::size_t>((written + room_needed) * c));
      uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + written * c);
      const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
      const int got = swr_convert(swr.get(), &dst, room_needed, in ? &src : nullptr, in_count);
      if (got < 0) throw AudioFileError("resampling failed: " + av_message(got));
      written += got;
      if (in || got == 0) return;  // flushing: repeat until nothing is left
    }
  };
  // Chunks of 65536 frames keep the counts within the int that swr_convert takes, whatever the
  // length of the recording.
  const int64_t chunk = 1 << 16;
  for (int64_t pos = first; pos < first + count; pos += chunk) {
    const int n = static_cast<int>(std::min(chunk, first + count - pos));
    run(audio.samples + pos * c, n);
  }
  // The filter holds back the last frames while it waits for more input. They are wanted at the
  // end of the recording, but not at the end of a piece, whose margin is cut off anyway.
  if (flush) run(nullptr, 0);
  // Cuts off the room that was reserved but not filled; the callers take the vector's size as the
  // frame count.
  out.resize(static_cast<std::size_t>(written * c));
}

// `in_frames` frames of `audio` resampled to `frame_rate`, into `out`.
template <class T>
void resample_samples(const SampleSpan<T>& audio, int64_t in_frames, int frame_rate, int pieces, std::vector<T>& out) {
  const int c = audio.channels;

  // Long audio is resampled in pieces on threads of their own. Output frame
  // j lies at input position j * in / out, so a piece that starts at an
  // input frame where that position is whole (a multiple of in / gcd) sees
  // the same filter phases as one resampler over the whole: each piece
  // starts a margin of such frames early and drops the output frames the
  // margin gave, and ends a margin late without flushing, which leaves every
  // kept frame computed from the same input samples as in one run.
  const int64_t g = std::gcd(audio.frame_rate, frame_rate);
  // From 44100 to 48000 Hz the gcd is 300, so 147 input frames match 160 output frames exactly.
  // The margin is then 8232, the first multiple of 147 that is not below 8192.
  const int64_t period_in = audio.frame_rate / g, period_out = frame_rate / g;
  const int64_t margin = (8192 + period_in - 1) / period_in * period_in;  // well beyond the filter's reach
  const int64_t periods = in_frames / period_in;
  if (pieces <= 0) pieces = static_cast<int>(std::min(4u, usable_cores()));
  constexpr int64_t MIN_PIECE_SECONDS = 5;
  // Each piece must bring at least five seconds of its own besides the margin. At 44100 to 48000
  // Hz that is 228732 frames, so a 6 s file (264600 frames) stays in one piece and a 60 s file
  // could have up to 11.
  pieces = static_cast<int>(std::min<int64_t>(pieces, in_frames / (MIN_PIECE_SECONDS * audio.frame_rate + margin)));
  if (pieces <= 1) {
    resample_range(audio, frame_rate, 0, in_frames, /*flush=*/true, out);
  } else {
    // Piece k keeps the output frames of input periods [p_k, p_{k+1}).
    std::vector<int64_t> bound(static_cast<std::size_t>(pieces) + 1);
    // Bounds count whole periods: 10 periods in 4 pieces give 0, 2, 5, 7, 10. Frames after the
    // last whole period fall to the last piece, which runs to the end of the input.
    for (int k = 0; k <= pieces; ++k) bound[static_cast<std::size_t>(k)] = periods * k / pieces;
    std::vector<std::vector<T>> parts(static_cast<std::size_t>(pieces));
    auto piece = [&](int k) {
      const int64_t a = bound[static_cast<std::size_t>(k)] * period_in;
      const bool last = k == pieces - 1;
      // Both the bound and the margin are multiples of the period, so the early start is one too,
      // or it is the start of the audio.
      const int64_t start = std::max<int64_t>(0, a - margin);
      const int64_t end = last ? in_frames : bound[static_cast<std::size_t>(k) + 1] * period_in + margin;
      std::vector<T>& part = parts[static_cast<std::size_t>(k)];
      resample_range(audio, frame_rate, start, std::min(end, in_frames) - start, last || end >= in_frames, part);
      // The output frames that came from the margin in front: 8232 input frames are 56 periods and
      // give 56 * 160 = 8960 frames to drop. The first piece starts at 0 and drops none.
      const int64_t skip = (a - start) / period_in * period_out;
      const int64_t keep =
          last ? static_cast<int64_t>(part.size() / c) - skip
               : (bound[static_cast<std::size_t>(k) + 1] - bound[static_cast<std::size_t>(k)]) * period_out;
      // Fewer frames than planned would shift all audio after the join, so this ends with an error
      // and not with a shorter result.
      if (skip + keep > static_cast<int64_t>(part.size() / c))
        throw AudioFileError("resampling failed: a piece gave too few frames");
      part.erase(part.begin(), part.begin() + skip * c);
      part.resize(static_cast<std::size_t>(keep * c));
    };
    // Each call writes to its own entry of `parts` and only reads the rest, so the pieces need no
    // lock.
    run_pieces(pieces, piece);
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    out.reserve(total);
    for (auto& part : parts) {
      out.insert(out.end(), part.begin(), part.end());
      // Frees the piece as soon as it is copied; clear() would keep its storage until all were
      // joined.
      std::vector<T>().swap(part);
    }
  }
}

}  // namespace

DecodedAudio resample(const DecodedAudio& audio, int frame_rate, int pieces) {
  if (frame_rate <= 0) throw AudioFileError("target frame rate must be positive");
  if (audio.frame_rate <= 0) throw AudioFileError("audio has no frame rate");
  // At the same rate the samples come back as a copy, untouched by any filter.
  if (audio.frame_rate == frame_rate) return audio;

  DecodedAudio out;
  out.frame_rate = frame_rate;
  out.sample_width = audio.sample_width;
  out.channels = audio.channels;
  // Returns before resample_range, which divides by the channel count; empty audio may have none.
  if (audio.samples.empty()) return out;
  resample_samples(SampleSpan<int32_t>{audio.samples.data(), audio.frame_rate, audio.channels},
                   static_cast<int64_t>(audio.frame_count()), frame_rate, pieces, out.samples);
  const double scale = width_scale(audio.sample_width);
  if (audio.sample_width < 4) {  // resampling may overshoot the narrower range
    // At width 2 this is -32768 to 32767. A filter can swing past the loudest input sample, and
    // such a value would wrap round when written in 16 bits.
    const int32_t lo = static_cast<int32_t>(-scale), hi = static_cast<int32_t>(scale - 1);
    for (auto& v : out.samples) v = std::clamp(v, lo, hi);
  }
  return out;
}

FloatAudio resample(const FloatAudio& audio, int frame_rate, int pieces) {
  if (frame_rate <= 0) throw AudioFileError("target frame rate must be positive");
  if (audio.frame_rate <= 0) throw AudioFileError("audio has no frame rate");
  if (audio.frame_rate == frame_rate) return audio;
  FloatAudio out;
  out.frame_rate = frame_rate;
  out.channels = audio.channels;
  if (audio.samples.empty()) return out;
  resample_samples(SampleSpan<float>{audio.samples.data(), audio.frame_rate, audio.channels},
                   static_cast<int64_t>(audio.frame_count()), frame_rate, pieces, out.samples);
  // Not clamped, unlike the integer version: floats beyond 1.0 remain as they are.
  return out;
}

DecodedAudio slice_ms(const DecodedAudio& audio, int64_t start_ms, int64_t end_ms) {
  const int64_t n = static_cast<int64_t>(audio.frame_count());
  // Both ends use the same rounding, so neighbouring slices meet without a gap or an overlap: at
  // 44100 Hz the slices 0-1500 and 1500-3000 share the edge at frame 66150. Times outside the
  // audio are moved to its ends.
  auto to_frame = [&](int64_t ms) { return std::clamp<int64_t>(ms * audio.frame_rate / 1000, 0, n); };
  const int64_t a = to_frame(start_ms);
  // An end before the start gives an empty slice in the same format.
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
  // With no pieces there is no format to take over, so the result is a default DecodedAudio.
  if (pieces.empty()) return out;
  out.frame_rate = pieces.front().frame_rate;
  out.sample_width = pieces.front().sample_width;
  out.channels = pieces.front().channels;
  std::size_t total = 0;
  for (const auto& p : pieces) {
    // The first piece sets the format, and all are compared with it before any sample is copied.
    // Empty pieces must match too.
    if (p.frame_rate != out.frame_rate || p.sample_width != out.sample_width || p.channels != out.channels)
      throw AudioFileError("cannot concatenate audio of different formats (" + std::to_string(p.frame_rate) +
                           " Hz/" + std::to_string(p.sample_width) + " B/" + std::to_string(p.channels) +
                           " ch vs " + std::to_string(out.frame_rate) + " Hz/" +
                           std::to_string(out.sample_width) + " B/" + std::to_string(out.channels) + " ch)");
    total += p.samples.size();
  }
  out.samples.reserve(total);
  for (const auto& p : pieces) out.samples.insert(out.samples.end(), p.samples.begin(), p.samples.end());
  return out;
}

double peak_dbfs(const DecodedAudio& audio) {
  int64_t peak = 0;
  // Taken in 64 bits because the negative of -2147483648 does not fit in 32.
  for (const int32_t v : audio.samples) peak = std::max<int64_t>(peak, v < 0 ? -int64_t(v) : int64_t(v));
  // Covers empty audio as well as silence.
  if (peak == 0) return -std::numeric_limits<double>::infinity();
  // At width 2 a peak of 16384 is half of full scale, about -6.02 dBFS. A sample of -32768 gives
  // exactly 0, and 32767 slightly less.
  return 20.0 * std::log10(static_cast<double>(peak) / width_scale(audio.sample_width));
}

namespace {

int encoding_bits(WavEncoding e) {
  switch (e) {
    case WavEncoding::pcm8: return 8;
    case WavEncoding::pcm16: return 16;
    case WavEncoding::pcm24: return 24;
    // Both pcm32 and float32; the constructor tells them apart by the format code in the header.
    default: return 32;
  }
}

}  // namespace

WavWriter::WavWriter(const std::string& path, WavEncoding encoding, int channels, int frame_rate, std::size_t frames,
                     const std::vector<WavChunk>& chunks_before_data)
    : path_(path), encoding_(encoding), channels_(static_cast<std::size_t>(channels)), frames_(frames) {
  // The channel count goes into a 16-bit field. This and the size checks come before fopen, so a
  // refused call leaves an existing file at `path` untouched.
  if (channels < 1 || channels > 65535 || frame_rate <= 0)
    throw AudioFileError("cannot write '" + path + "': invalid format");
  const uint64_t bytes_per_sample = static_cast<uint64_t>(encoding_bits(encoding) / 8);
  // 1000 frames of 16-bit stereo are 4000 data bytes, and without extra chunks the RIFF size is 4
  // + 24 + 8 + 4000 = 4036: the file without its first 8 bytes. All sizes are known before the
  // first write, so the header is never revisited.
  const uint64_t data_bytes = static_cast<uint64_t>(frames) * channels_ * bytes_per_sample;
  const bool floating = encoding == WavEncoding::float32;
  // The data chunk is the last and is written without a pad byte, as the
  // engine's WAV files always were.
  uint64_t riff_bytes = 4 + (8 + 16) + (floating ? 8 + 4 : 0) + 8 + data_bytes;
  for (const WavChunk& chunk : chunks_before_data) {
    if (chunk.id.size() != 4) throw AudioFileError("cannot write '" + path + "': bad chunk id '" + chunk.id + "'");
    // The pad byte after an odd chunk counts in the RIFF size, though not in the chunk's own size
    // field.
    riff_bytes += 8 + chunk.bytes.size() + (chunk.bytes.size() & 1);
  }
  if (riff_bytes > 0xFFFFFFFFull) throw AudioFileError("cannot write '" + path + "': too long for WAV");

  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw AudioFileError("cannot write '" + path + "': " + std::strerror(errno));
  auto u32 = [&](uint32_t v) {
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    put(b, 4);
  };
  auto u16 = [&](uint16_t v) {
    const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    put(b, 2);
  };
  const uint32_t block_align = static_cast<uint32_t>(bytes_per_sample * channels_);
  put("RIFF", 4);
  u32(static_cast<uint32_t>(riff_bytes));
  put("WAVE", 4);
  put("fmt ", 4);
  u32(16);
  u16(floating ? 3 : 1);  // IEEE float or PCM
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(frame_rate));
  // Bytes per second: 48000 Hz in 16-bit stereo gives 48000 * 4 = 192000.
  u32(static_cast<uint32_t>(frame_rate) * block_align);
  u16(static_cast<uint16_t>(block_align));
  u16(static_cast<uint16_t>(encoding_bits(encoding)));
  if (floating) {  // non-PCM formats state their frame count
    put("fact", 4);
    u32(4);
    u32(static_cast<uint32_t>(std::min<uint64_t>(frames, 0xFFFFFFFFull)));
  }
  for (const WavChunk& chunk : chunks_before_data) {
    put(chunk.id.data(), 4);
    u32(static_cast<uint32_t>(chunk.bytes.size()));
    put(chunk.bytes.data(), chunk.bytes.size());
    if (chunk.bytes.size() & 1) put("", 1);
  }
  put("data", 4);
  u32(static_cast<uint32_t>(data_bytes));
}

WavWriter::~WavWriter() {
  // finish clears the handle, so a handle still set here means the file was not completed, for
  // instance because an exception came between.
  if (!file_) return;
  std::fclose(file_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // never leave a partial file behind
}

// A failed write is remembered and not thrown, and later ones are skipped; finish reports it. The
// constructor depends on this, because an exception there would bypass the destructor and leave
// the file behind.
void WavWriter::put(const void* bytes, std::size_t n) { ok_ = ok_ && std::fwrite(bytes, 1, n, file_) == n; }

void WavWriter::write(const int32_t* frames, std::size_t count) {
  if (encoding_ == WavEncoding::float32) throw AudioFileError("cannot write '" + path_ + "': integers for a float file");
  // The header already states the size, so extra frames would lie outside the data chunk.
  if (written_ + count > frames_) throw AudioFileError("cannot write '" + path_ + "': more frames than announced");
  const std::size_t n = count * channels_;
  const std::size_t w = static_cast<std::size_t>(encoding_bits(encoding_) / 8);
  buffer_.resize(n * w);
  unsigned char* d = buffer_.data();
  switch (encoding_) {
    case WavEncoding::pcm8:  // WAV stores 8-bit samples unsigned
      // -128 becomes 0, 0 becomes 128 and 127 becomes 255.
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
      // The low three bytes are stored, so the samples must already be on the 24-bit scale; 4-byte
      // samples from the decoder have to be brought down by 8 bits first.
      for (std::size_t i = 0; i < n; ++i) {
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

void WavWriter::finish() {
  if (!file_) throw AudioFileError("cannot write '" + path_ + "': already finished");
  // Thrown while the handle is still set, so the destructor closes and removes the incomplete
  // file.
  if (written_ != frames_)
    throw AudioFileError("cannot write '" + path_ + "': " + std::to_string(written_) + " frames written of " +
                         std::to_string(frames_));
  std::FILE* f = file_;
  // Cleared before the close, so the destructor cannot close the file a second time or remove a
  // finished one.
  file_ = nullptr;
  // Closing writes out what the C library still buffers, so a full disk may show only here; its
  // result counts like that of a write.
  const int close_rc = std::fclose(f);
  if (!ok_ || close_rc != 0) {
    const int err = errno;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    throw AudioFileError("cannot write '" + path_ + "': " + std::strerror(err));
  }
}

void write_wav(const DecodedAudio& audio, const std::string& path) {
  try {
    check_width(audio.sample_width);
  } catch (const AudioFileError& e) {
    throw AudioFileError("cannot write '" + path + "': " + e.what());
  }
  // Samples of 4 bytes are written with all 32 bits, including those decoded from 24-bit or
  // floating-point sources.
  const WavEncoding encoding = audio.sample_width == 1   ? WavEncoding::pcm8
                               : audio.sample_width == 2 ? WavEncoding::pcm16
                                                         : WavEncoding::pcm32;
  const std::size_t frames = audio.frame_count();
  WavWriter writer(path, encoding, audio.channels, audio.frame_rate, frames);
  // About 65536 samples per call, 32768 frames for stereo, which keeps the writer's conversion
  // buffer small. The division comes after the writer is built, whose constructor has refused a
  // channel count below 1.
  const std::size_t chunk = std::max<std::size_t>(1, (1 << 16) / static_cast<std::size_t>(audio.channels));
  for (std::size_t pos = 0; pos < frames; pos += chunk)
    writer.write(audio.samples.data() + pos * static_cast<std::size_t>(audio.channels), std::min(chunk, frames - pos));
  writer.finish();
}

}  // namespace quorlen
