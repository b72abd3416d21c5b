#include "engine/audio/decode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <type_traits>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "engine/audio/decoded_frames.h"
#include "engine/audio/frame_store.h"
#include "engine/audio/libav.h"
#include "engine/audio/media_input.h"

namespace quorlen {

using namespace libav;

namespace {

using Problem = UnreadableMedia::Problem;

// The file could not be opened or read at all (missing, no permission, out
// of memory): not a fault of its content.
[[noreturn]] void fail_open(const std::string& path, const std::string& reason) {
  throw AudioFileError("cannot decode '" + path + "': " + reason);
}

// The file's content is at fault.
[[noreturn]] void fail_decode(const std::string& path, Problem problem, const std::string& reason) {
  throw UnreadableMedia(problem, path, "cannot decode '" + path + "': " + reason);
}

void check_decode(int code, const std::string& path, const char* what, Problem problem = Problem::damaged) {
  if (code < 0) fail_decode(path, problem, std::string(what) + ": " + av_message(code));
}

// For a RIFF/WAVE file: how many bytes of the data chunk its header declares
// beyond the end of the file (0 when complete, or when the size is left open
// as streaming writers do).
int64_t wav_declared_data_shortfall(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  unsigned char head[12];
  if (std::fread(head, 1, 12, f) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return 0;
  uint64_t pos = 12;
  for (int guard = 0; guard < 1000 && pos + 8 <= size; ++guard) {
    unsigned char ch[8];
    if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8) return 0;
    const uint32_t len = uint32_t(ch[4]) | (uint32_t(ch[5]) << 8) | (uint32_t(ch[6]) << 16) | (uint32_t(ch[7]) << 24);
    if (std::memcmp(ch, "data", 4) == 0) {
      if (len == 0 || len == 0xFFFFFFFFu) return 0;
      const uint64_t available = size - (pos + 8);
      return len > available ? static_cast<int64_t>(len - available) : 0;
    }
    pos += 8 + uint64_t(len) + (len & 1);
  }
  return 0;
}

}  // namespace

const char* const ACCEPTED_MEDIA_FORMATS =
    // PCM containers (RF64 and BW64 are read by "wav")
    "wav,w64,aiff,caf,au,voc,sox,"
    // audio streams and files
    "mp3,aac,loas,ac3,eac3,dts,dtshd,truehd,mlp,flac,ogg,wv,ape,tta,mpc,mpc8,amr,amrnb,amrwb,xwma,dsf,"
    // audio and video containers
    "mov,matroska,mpegts,mpeg,avi,asf,flv,mxf,dv,nut,rm";

std::vector<std::string> ffmpeg_input(const std::string& path) {
  return {"-protocol_whitelist", "file", "-format_whitelist", ACCEPTED_MEDIA_FORMATS, "-i", path};
}

std::vector<std::string> ffmpeg_command(std::initializer_list<std::string> inputs,
                                        std::initializer_list<std::string> rest) {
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
  throw MediaRefused(MediaRefused::Reason::channels, "The recording has " + std::to_string(channels) +
                                                         " channels; at most " + std::to_string(MAX_AUDIO_CHANNELS) +
                                                         " channels are accepted");
}

[[noreturn]] void refuse_length() {
  throw MediaRefused(MediaRefused::Reason::length, "The recording is too long: at most " +
                                                       std::to_string(MAX_AUDIO_SECONDS / 3600) +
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
  if (frame_rate > 0 && frames > MAX_AUDIO_SECONDS * static_cast<int64_t>(frame_rate)) refuse_length();
  if (channels > 0 && frames > MAX_AUDIO_SAMPLES / channels) refuse_samples();
}

// A demuxer that wants to open a further file or address (a playlist's
// entries, say) is refused: a user's file is read alone.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct DictFreer {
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
  av_log_set_level(AV_LOG_QUIET);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) fail_open(path, "no such file");
  if (std::filesystem::file_size(path, ec) == 0 && !ec) fail_decode(path, Problem::empty, "the file is empty");

  // Open the file ourselves and probe with an empty name, so that the format
  // is recognised from the content alone, never from the file extension.
  OpenedMedia media;
  AVIOContext* io_raw = nullptr;
  if (const int rc = avio_open(&io_raw, path.c_str(), AVIO_FLAG_READ); rc < 0)
    fail_open(path, "cannot open: " + av_message(rc));
  media.io.reset(io_raw);
  const AVInputFormat* probed = nullptr;
  const int probe_rc = av_probe_input_buffer2(media.io.get(), &probed, "", nullptr, 0, 0);
  if (probe_rc < 0) {
    if (probe_rc == AVERROR_INVALIDDATA)
      fail_decode(path, Problem::not_media, "not a recognised audio or video file (or the file is damaged)");
    check_decode(probe_rc, path, "cannot read", Problem::not_media);
  }
  if (!probed || av_match_list(probed->name, ACCEPTED_MEDIA_FORMATS, ',') <= 0)
    refuse_format(probed ? probed->name : nullptr);

  std::unique_ptr<AVFormatContext, FormatFreer> pending(avformat_alloc_context());
  if (!pending) fail_open(path, "out of memory");
  pending->pb = media.io.get();
  pending->flags |= AVFMT_FLAG_CUSTOM_IO;
  pending->io_open = refuse_nested_open;
  DictFreer options;
  av_dict_set(&options.dict, "format_whitelist", ACCEPTED_MEDIA_FORMATS, 0);
  av_dict_set(&options.dict, "protocol_whitelist", "file", 0);
  AVFormatContext* fmt_raw = pending.release();
  // On failure avformat_open_input frees the context itself.
  const int open_rc = avformat_open_input(&fmt_raw, "", probed, &options.dict);
  if (open_rc < 0) {
    if (open_rc == AVERROR_INVALIDDATA)
      fail_decode(path, Problem::not_media, "not a recognised audio or video file (or the file is damaged)");
    check_decode(open_rc, path, "cannot read");
  }
  media.fmt.reset(fmt_raw);
  check_decode(avformat_find_stream_info(media.fmt.get(), nullptr), path, "cannot read stream information");
  for (unsigned i = 0; i < media.fmt->nb_streams; ++i) {
    if (media.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      media.audio_stream = static_cast<int>(i);
      break;
    }
  }
  return media;
}

// Refuses, before decoding, a stream beyond the limits as its container
// declares it. A length guessed from the bit rate alone is left to the
// check while decoding (it may be far off either way).
void check_declared_limits(const AVFormatContext& fmt, const AVStream& stream) {
  const int channels = stream.codecpar->ch_layout.nb_channels;
  if (channels > MAX_AUDIO_CHANNELS) refuse_channels(channels);
  if (fmt.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return;
  const int rate = stream.codecpar->sample_rate;
  const int64_t frames = declared_frames(fmt, stream, rate);
  if (frames > 0) check_length(frames, rate, std::max(channels, 1));
}

// The file holding decoded samples failed (a full disk, a file-size limit):
// passed on as it is, not as a fault of the media.
class HeldAudioError : public AudioFileError {
 public:
  using AudioFileError::AudioFileError;
};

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
void append_decoded(const AVFrame& frame, int channels, int width, CompactAudio& out) {
  out.sample_width = width;  // so that the right storage takes the frame
  if (CompactAudio::narrow_width(width)) {
    append_frame(frame, channels, width, out.narrow);
    return;
  }
  // While packed or held in a file, `wide` holds no samples: the frame's alone.
  append_frame(frame, channels, width, out.wide);
  if (!out.packed_24 && !out.file) return;
  std::vector<int32_t> values;
  values.swap(out.wide);
  try {
    out.append_wide(values.data(), values.size());
  } catch (const AudioFileError& e) {
    throw HeldAudioError(e.what());  // the file's failure, not the media's
  }
  if (out.packed_24 || out.file) {  // the frame's storage serves the next frame
    values.clear();
    out.wide.swap(values);
  }
}

// Where the decoder states that its 32-bit integers carry at most 24 bits
// (24-bit PCM, FLAC, ALAC and the like), the compact holder packs them in
// three bytes; appending checks every value, so that a wrong claim only
// costs the packing.
// Other 4-byte audio goes to a file where the holder names directories for
// one (room for `expected_samples` checked where that is known, > 0).
template <class Out>
void choose_storage(Out& /*out*/, const AVCodecContext& /*dec*/, AVSampleFormat /*fmt*/, int /*width*/,
                    int64_t /*expected_samples*/) {}
void choose_storage(CompactAudio& out, const AVCodecContext& dec, AVSampleFormat fmt, int width,
                    int64_t expected_samples) {
  const int bits = dec.bits_per_raw_sample > 0 ? dec.bits_per_raw_sample : dec.bits_per_coded_sample;
  out.packed_24 = width == 4 && av_get_packed_sample_fmt(fmt) == AV_SAMPLE_FMT_S32 && bits > 0 && bits <= 24;
  if (width == 4 && !out.packed_24 && !out.file && !out.file_directories.empty())
    out.file =
        SampleFile::create(out.file_directories, static_cast<std::size_t>(std::max<int64_t>(expected_samples, 0)));
}
void set_width(DecodedAudio& out, int width) { out.sample_width = width; }
void set_width(FloatAudio& /*out*/, int /*width*/) {}
void set_width(CompactAudio& out, int width) {
  if (width != 0) out.sample_width = width;
}

// Samples held so far, and dropping them (the storage stays).
template <class Out>
std::size_t held_samples(const Out& out) {
  return out.samples.size();
}
std::size_t held_samples(const CompactAudio& out) {
  return out.storage() == CompactAudio::Storage::int32 && out.file ? out.file->appended() : out.sample_count();
}
template <class Out>
void clear_samples(Out& out) {
  out.samples.clear();
}
void clear_samples(CompactAudio& out) {
  out.narrow.clear();
  out.packed.clear();
  out.wide.clear();
  out.file.reset();
}
// Room for `count` samples of `width` bytes (0: not known yet).
template <class Out>
void reserve_samples(Out& out, std::size_t count, int /*width*/) {
  out.samples.reserve(count);
}
void reserve_samples(CompactAudio& out, std::size_t count, int width) {
  if (width == 0) return;  // the first frame tells; the storage grows as it goes
  if (CompactAudio::narrow_width(width))
    out.narrow.reserve(count);
  else if (out.packed_24)
    out.packed.reserve(count);
  else if (!out.file)
    out.wide.reserve(count);
}
// Makes every sample decoded readable through the holder.
template <class Out>
void finish_samples(Out& /*out*/) {}
void finish_samples(CompactAudio& out) {
  if (!out.file) return;
  try {
    out.file->flush();
  } catch (const AudioFileError& e) {
    throw HeldAudioError(e.what());
  }
}

// Decodes into integers (DecodedAudio) or floats (FloatAudio).
template <class Out>
int64_t decode_stream(const std::string& path, Out& out, bool keep,
                      const std::function<void(const Out&, int64_t)>& on_frames) {
  clear_samples(out);  // the storage stays for the new samples
  OpenedAudio media = open_audio(path);
  AVFormatContext* fmt = media.fmt.get();
  AVStream* stream = media.stream;
  const int first_audio = stream->index;
  const CodecPtr& dec = media.dec;

  out.frame_rate = dec->sample_rate;
  out.channels = dec->ch_layout.nb_channels;
  if (out.channels > MAX_AUDIO_CHANNELS) refuse_channels(out.channels);
  int width = dec->sample_fmt != AV_SAMPLE_FMT_NONE ? width_for_format(dec->sample_fmt) : 0;

  // Expected length, when the container states it: reserve once so that a
  // long file is decoded straight into its final vector.
  const int64_t expected_frames = declared_frames(*fmt, *stream, out.frame_rate);
  int64_t expected_samples = 0;
  if (keep && expected_frames > 0 && out.channels > 0) {
    const int64_t margin = out.frame_rate * 2LL;  // estimates of lossy streams are approximate
    expected_samples = std::min((expected_frames + margin) * out.channels, MAX_AUDIO_SAMPLES);
  }
  // Width 0: chosen again at the first frame.
  choose_storage(out, *dec, dec->sample_fmt, width, expected_samples);
  if (expected_samples > 0) reserve_samples(out, static_cast<std::size_t>(expected_samples), width);

  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) fail_open(path, "out of memory");

  int bad_packets = 0;
  std::string last_error;
  int64_t dropped_frames = 0;  // handed over and dropped (when !keep)
  bool any_frames = false;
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
      if (width == 0) {
        width = width_for_format(static_cast<AVSampleFormat>(frame->format));
        choose_storage(out, *dec, static_cast<AVSampleFormat>(frame->format), width, expected_samples);
      }
      if (ch != out.channels) fail_decode(path, Problem::damaged, "channel count changes within the stream");
      if (frame->sample_rate != out.frame_rate)
        fail_decode(path, Problem::damaged, "sample rate changes within the stream");
      if (ch > MAX_AUDIO_CHANNELS) refuse_channels(ch);
      // Refused before the frame is stored: memory never grows past the limit.
      check_length(dropped_frames + static_cast<int64_t>(held_samples(out) / static_cast<std::size_t>(ch)) +
                       frame->nb_samples,
                   out.frame_rate, ch);
      try {
        append_decoded(*frame, ch, width, out);
      } catch (const HeldAudioError&) {
        throw;
      } catch (const UnreadableMedia& e) {
        fail_decode(path, e.problem, e.what());
      } catch (const AudioFileError& e) {
        fail_decode(path, Problem::unsupported, e.what());
      }
      any_frames = any_frames || frame->nb_samples > 0;
      av_frame_unref(frame.get());
    }
  };

  std::size_t reported = 0;
  auto report_progress = [&] {
    if (held_samples(out) == reported) return;
    set_width(out, width);
    if (on_frames) on_frames(out, expected_frames);
    if (keep) {
      reported = held_samples(out);
    } else {
      dropped_frames += static_cast<int64_t>(out.frame_count());
      clear_samples(out);
    }
  };

  for (;;) {
    const int rc = av_read_frame(fmt, pkt.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      if (avio_feof(fmt->pb)) break;  // truncated at the end: checked below
      check_decode(rc, path, "cannot read");
    }
    if (pkt->stream_index == first_audio) {
      const int send = avcodec_send_packet(dec.get(), pkt.get());
      if (send == AVERROR_INVALIDDATA) {
        ++bad_packets;
        last_error = av_message(send);
      } else if (send < 0 && send != AVERROR(EAGAIN)) {
        av_packet_unref(pkt.get());
        check_decode(send, path, "decoding failed");
      }
    }
    av_packet_unref(pkt.get());
    drain();
    report_progress();
  }
  const int flush = avcodec_send_packet(dec.get(), nullptr);
  if (flush < 0 && flush != AVERROR_EOF) check_decode(flush, path, "decoding failed");
  drain();
  finish_samples(out);
  report_progress();

  if (out.channels <= 0 || out.frame_rate <= 0)
    fail_decode(path, Problem::damaged, "the audio stream has no usable format");
  if (!any_frames && bad_packets > 0) fail_decode(path, Problem::damaged, "no decodable audio (" + last_error + ")");
  if (width == 0) width = 2;
  set_width(out, width);

  if (std::strcmp(fmt->iformat->name, "wav") == 0) {
    const int64_t declared = wav_declared_data_shortfall(path);
    if (declared > 0)
      fail_decode(path, Problem::damaged,
                  "file is truncated (" + std::to_string(declared) + " bytes of audio data missing)");
  }
  return dropped_frames + static_cast<int64_t>(out.frame_count());
}

}  // namespace

namespace libav {

OpenedAudio open_audio(const std::string& path) {
  OpenedMedia media = open_media(path);
  OpenedAudio audio;
  if (media.audio_stream < 0) fail_decode(path, Problem::no_audio, "no audio stream");
  audio.stream = media.fmt->streams[media.audio_stream];
  check_declared_limits(*media.fmt, *audio.stream);
  const AVCodec* codec = avcodec_find_decoder(audio.stream->codecpar->codec_id);
  if (!codec)
    fail_decode(path, Problem::unsupported,
                std::string("no decoder for codec ") + avcodec_get_name(audio.stream->codecpar->codec_id));
  audio.dec.reset(avcodec_alloc_context3(codec));
  if (!audio.dec) fail_open(path, "out of memory");
  check_decode(avcodec_parameters_to_context(audio.dec.get(), audio.stream->codecpar), path, "bad codec parameters");
  // With the packets' time base the decoder moves a frame's timestamp past
  // the samples it drops at the start (encoder delay), so that timestamps
  // and the count of frames it delivers agree.
  audio.dec->pkt_timebase = audio.stream->time_base;
  check_decode(avcodec_open2(audio.dec.get(), codec, nullptr), path, "cannot open decoder");
  for (unsigned i = 0; i < media.fmt->nb_streams; ++i)
    if (static_cast<int>(i) != media.audio_stream) media.fmt->streams[i]->discard = AVDISCARD_ALL;
  audio.io = std::move(media.io);
  audio.fmt = std::move(media.fmt);
  return audio;
}

int64_t declared_frames(const AVFormatContext& fmt, const AVStream& stream, int frame_rate) {
  if (frame_rate <= 0) return -1;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
    return av_rescale_q(stream.duration, stream.time_base, AVRational{1, frame_rate});
  if (fmt.duration != AV_NOPTS_VALUE && fmt.duration > 0) return av_rescale(fmt.duration, frame_rate, AV_TIME_BASE);
  return -1;
}

}  // namespace libav

DecodedAudio decode_audio_file(const std::string& path) {
  DecodedAudio out;
  decode_audio_file_into(path, out, {});
  return out;
}

void decode_audio_file_into(const std::string& path, DecodedAudio& out, const DecodeProgress& on_frames) {
  if (on_frames) {
    decode_stream<DecodedAudio>(path, out, /*keep=*/true,
                                [&](const DecodedAudio& so_far, int64_t) { on_frames(so_far); });
  } else {
    decode_stream<DecodedAudio>(path, out, /*keep=*/true, {});
  }
}

int64_t decode_audio_file_blocks(const std::string& path, const DecodeBlock& on_block) {
  DecodedAudio block;
  return decode_stream<DecodedAudio>(path, block, /*keep=*/false, on_block);
}

void decode_audio_file_compact(const std::string& path, CompactAudio& out, const CompactDecodeProgress& on_frames) {
  if (on_frames) {
    decode_stream<CompactAudio>(path, out, /*keep=*/true,
                                [&](const CompactAudio& so_far, int64_t) { on_frames(so_far); });
  } else {
    decode_stream<CompactAudio>(path, out, /*keep=*/true, {});
  }
}

int64_t decode_audio_file_float_blocks(const std::string& path, const FloatDecodeBlock& on_block) {
  FloatAudio block;
  return decode_stream<FloatAudio>(path, block, /*keep=*/false, on_block);
}

void decode_audio_file_float(const std::string& path, FloatAudio& out, const FloatDecodeProgress& on_frames) {
  if (on_frames) {
    decode_stream<FloatAudio>(path, out, /*keep=*/true, [&](const FloatAudio& so_far, int64_t) { on_frames(so_far); });
  } else {
    decode_stream<FloatAudio>(path, out, /*keep=*/true, {});
  }
}

void check_readable_media(const std::string& path, MediaKind kind, const std::string& context) {
  const auto with_context = [&](const std::string& reason) {
    return context.empty() ? reason : context + "; " + reason;
  };
  OpenedMedia media;
  try {
    media = open_media(path);
  } catch (const UnreadableMedia& e) {
    throw UnreadableMedia(e.problem, path, with_context(e.what()));
  }
  const AVMediaType wanted = kind == MediaKind::video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  for (unsigned i = 0; i < media.fmt->nb_streams; ++i)
    if (media.fmt->streams[i]->codecpar->codec_type == wanted) return;
  throw UnreadableMedia(kind == MediaKind::video ? Problem::no_video : Problem::no_audio, path,
                        with_context("'" + path + "' has no " + (kind == MediaKind::video ? "video" : "audio") +
                                     " stream"));
}

int check_media_file(const std::string& path) {
  OpenedMedia media;
  try {
    media = open_media(path);
  } catch (const MediaRefused&) {
    throw;
  } catch (const AudioFileError&) {
    return 0;  // unreadable: left for the program that reads it to report
  }
  if (media.audio_stream < 0) return 0;
  const AVStream& stream = *media.fmt->streams[media.audio_stream];
  check_declared_limits(*media.fmt, stream);
  return stream.codecpar->ch_layout.nb_channels;
}

int64_t declared_audio_frames(const std::string& path) {
  OpenedMedia media;
  try {
    media = open_media(path);
  } catch (const AudioFileError&) {
    return -1;  // refused or unreadable: decoding reports it
  }
  if (media.audio_stream < 0) return -1;
  const AVStream& stream = *media.fmt->streams[media.audio_stream];
  return declared_frames(*media.fmt, stream, stream.codecpar->sample_rate);
}

}  // namespace quorlen
