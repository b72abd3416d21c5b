#include "engine/audio/audio_range.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace quorlen {

namespace {

// Decoded from this far before a stretch, so that a decoder that needs the
// frames before (MP3's bit reservoir, the overlap of AAC and Opus) has them.
constexpr int64_t PREROLL_MS = 500;
// A seek that lands after the stretch is tried again this many times, each
// time from four times as far before it, and then the stream is decoded
// from its start.
constexpr int SEEK_TRIES = 3;

struct IoCloser {
  void operator()(AVIOContext* p) const { avio_closep(&p); }
};
struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct FormatFreer {
  void operator()(AVFormatContext* p) const { avformat_free_context(p); }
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
struct DictFreer {
  AVDictionary* dict = nullptr;
  ~DictFreer() { av_dict_free(&dict); }
};
struct LayoutFreer {
  AVChannelLayout layout{};
  ~LayoutFreer() { av_channel_layout_uninit(&layout); }
};

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The decoder's width for a sample format (decode.h): 1 for 8-bit, 2 for
// 16-bit, 4 for everything wider or floating.
int width_of(AVSampleFormat fmt) {
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      return 1;
    case AV_SAMPLE_FMT_S16:
      return 2;
    default:
      return 4;
  }
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

struct AudioRangeReader::Media {
  std::string path;
  std::unique_ptr<AVIOContext, IoCloser> io;  // read through until the format context is closed
  std::unique_ptr<AVFormatContext, FormatCloser> fmt;
  std::unique_ptr<AVCodecContext, CodecCloser> dec;
  std::unique_ptr<SwrContext, SwrFreer> swr;
  int swr_format = AV_SAMPLE_FMT_NONE;  // the input format swr was made for
  std::unique_ptr<AVPacket, PacketFreer> pkt;
  std::unique_ptr<AVFrame, FrameFreer> frame;
  AVStream* stream = nullptr;
  int rate = 0, channels = 0, width = 0;
  int64_t origin = 0;  // timestamp of the stream's first decoded frame (stream time base)
  int64_t declared = -1;  // frames the container states, -1 when it states none
  std::vector<int32_t> converted;
  DecodedAudio block;

  [[noreturn]] void fail(const std::string& reason) const {
    throw AudioFileError("cannot decode '" + path + "': " + reason);
  }
  void check(int code, const char* what) const {
    if (code < 0) fail(std::string(what) + ": " + av_text(code));
  }

  // Opened as the decoder opens a user's file: recognised from its content
  // alone, only an accepted demuxer, no further file or address.
  void open() {
    av_log_set_level(AV_LOG_QUIET);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) fail("no such file");
    check_media_file(path);  // refuses what the decoder refuses
    AVIOContext* io_raw = nullptr;
    check(avio_open(&io_raw, path.c_str(), AVIO_FLAG_READ), "cannot open");
    io.reset(io_raw);
    const AVInputFormat* probed = nullptr;
    check(av_probe_input_buffer2(io.get(), &probed, "", nullptr, 0, 0), "cannot read");
    if (!probed || av_match_list(probed->name, ACCEPTED_MEDIA_FORMATS, ',') <= 0) fail("not an accepted media file");
    std::unique_ptr<AVFormatContext, FormatFreer> pending(avformat_alloc_context());
    if (!pending) fail("out of memory");
    pending->pb = io.get();
    pending->flags |= AVFMT_FLAG_CUSTOM_IO;
    pending->io_open = refuse_nested_open;
    DictFreer options;
    av_dict_set(&options.dict, "format_whitelist", ACCEPTED_MEDIA_FORMATS, 0);
    av_dict_set(&options.dict, "protocol_whitelist", "file", 0);
    AVFormatContext* fmt_raw = pending.release();
    check(avformat_open_input(&fmt_raw, "", probed, &options.dict), "cannot read");  // frees the context on failure
    fmt.reset(fmt_raw);
    check(avformat_find_stream_info(fmt.get(), nullptr), "cannot read stream information");
    for (unsigned i = 0; i < fmt->nb_streams && !stream; ++i)
      if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream = fmt->streams[i];
    if (!stream) fail("no audio stream");
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (fmt->streams[i] != stream) fmt->streams[i]->discard = AVDISCARD_ALL;

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) fail(std::string("no decoder for codec ") + avcodec_get_name(stream->codecpar->codec_id));
    dec.reset(avcodec_alloc_context3(codec));
    if (!dec) fail("out of memory");
    check(avcodec_parameters_to_context(dec.get(), stream->codecpar), "bad codec parameters");
    // With the packets' time base the decoder moves a frame's timestamp past
    // the samples it drops at the start (encoder delay), so that timestamps
    // and the count of delivered frames agree.
    dec->pkt_timebase = stream->time_base;
    check(avcodec_open2(dec.get(), codec, nullptr), "cannot open decoder");
    pkt.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    if (!pkt || !frame) fail("out of memory");
    rate = dec->sample_rate;
    channels = dec->ch_layout.nb_channels;
    if (rate > 0 && stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
      declared = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    else if (rate > 0 && fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
      declared = av_rescale(fmt->duration, rate, AV_TIME_BASE);
    if (dec->sample_fmt != AV_SAMPLE_FMT_NONE) width = width_of(dec->sample_fmt);

    // The first frame gives the origin of the timestamps (and what the
    // codec parameters may not have said).
    bool first = false;
    decode([&](AVFrame& f) {
      origin = f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : 0;
      first = true;
      return false;
    });
    if (!first || rate <= 0 || channels <= 0) fail("no decodable audio");
  }

  // Feeds packets to the decoder and each decoded frame to `take` until it
  // answers false or the stream ends (the decoder flushed). A damaged packet
  // or frame is skipped, as the decoder does.
  template <class Take>
  void decode(Take&& take) {
    const auto drain = [&]() {
      for (;;) {
        const int rc = avcodec_receive_frame(dec.get(), frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc == AVERROR_INVALIDDATA) continue;
        check(rc, "decoding failed");
        if (rate <= 0) rate = frame->sample_rate;
        if (channels <= 0) channels = frame->ch_layout.nb_channels;
        if (width == 0) width = width_of(static_cast<AVSampleFormat>(frame->format));
        if (frame->sample_rate != rate) fail("sample rate changes within the stream");
        if (frame->ch_layout.nb_channels != channels) fail("channel count changes within the stream");
        const bool more = take(*frame);
        av_frame_unref(frame.get());
        if (!more) return false;
      }
    };
    for (;;) {
      const int rc = av_read_frame(fmt.get(), pkt.get());
      if (rc == AVERROR_EOF || (rc < 0 && avio_feof(fmt->pb))) break;
      check(rc, "cannot read");
      if (pkt->stream_index == stream->index) {
        const int send = avcodec_send_packet(dec.get(), pkt.get());
        if (send < 0 && send != AVERROR_INVALIDDATA && send != AVERROR(EAGAIN)) {
          av_packet_unref(pkt.get());
          check(send, "decoding failed");
        }
      }
      av_packet_unref(pkt.get());
      if (!drain()) return;
    }
    const int flush = avcodec_send_packet(dec.get(), nullptr);
    if (flush < 0 && flush != AVERROR_EOF) check(flush, "decoding failed");
    drain();
  }

  // Back to the start of the stream (false when the demuxer cannot seek).
  bool rewind() {
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    if (av_seek_frame(fmt.get(), stream->index, start, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(fmt.get(), stream->index, INT64_MIN, start, start, 0) < 0)
      return false;
    avcodec_flush_buffers(dec.get());
    return true;
  }

  // To a point at or before frame `at` (false when the demuxer cannot seek).
  bool seek_before(int64_t at) {
    const int64_t ts = origin + av_rescale_q(at, AVRational{1, rate}, stream->time_base);
    if (avformat_seek_file(fmt.get(), stream->index, INT64_MIN, ts, ts, 0) < 0) return false;
    avcodec_flush_buffers(dec.get());
    return true;
  }

  // The frame's samples, interleaved, at the decoder's width: converted to
  // 32 bits by libswresample (the same scaling as the decoder's: integers
  // shifted up, floating point times 2^31, rounded and clipped), then
  // shifted down to the width.
  void convert(const AVFrame& f) {
    const auto format = static_cast<AVSampleFormat>(f.format);
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    if (packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL) {
      const bool planar = av_sample_fmt_is_planar(format) != 0;
      const std::size_t per_plane = static_cast<std::size_t>(f.nb_samples) * (planar ? 1 : channels);
      for (int p = 0; p < (planar ? channels : 1); ++p) {
        bool finite = true;
        if (packed == AV_SAMPLE_FMT_FLT) {
          const float* s = reinterpret_cast<const float*>(f.extended_data[p]);
          for (std::size_t i = 0; i < per_plane; ++i) finite = finite && std::isfinite(s[i]);
        } else {
          const double* s = reinterpret_cast<const double*>(f.extended_data[p]);
          for (std::size_t i = 0; i < per_plane; ++i) finite = finite && std::isfinite(s[i]);
        }
        if (!finite) fail("the audio holds samples that are not finite numbers (NaN or infinity)");
      }
    }
    if (!swr || swr_format != f.format) {
      LayoutFreer layout;
      av_channel_layout_default(&layout.layout, channels);
      SwrContext* raw = nullptr;
      check(swr_alloc_set_opts2(&raw, &layout.layout, AV_SAMPLE_FMT_S32, rate, &layout.layout, format, rate, 0,
                                nullptr),
            "cannot convert samples");
      swr.reset(raw);
      check(swr_init(swr.get()), "cannot convert samples");
      swr_format = f.format;
    }
    converted.resize(static_cast<std::size_t>(f.nb_samples) * static_cast<std::size_t>(channels));
    uint8_t* out[] = {reinterpret_cast<uint8_t*>(converted.data())};
    const int done = swr_convert(swr.get(), out, f.nb_samples, const_cast<const uint8_t**>(f.extended_data),
                                 f.nb_samples);
    check(done, "cannot convert samples");
    converted.resize(static_cast<std::size_t>(done) * static_cast<std::size_t>(channels));
    const int down = 32 - 8 * width;
    if (down > 0)
      for (int32_t& v : converted) v >>= down;
  }
};

AudioRangeReader::AudioRangeReader(const std::string& path) : media_(std::make_unique<Media>()) {
  media_->path = path;
  media_->open();
}

AudioRangeReader::~AudioRangeReader() = default;

int AudioRangeReader::frame_rate() const { return media_->rate; }
int AudioRangeReader::channels() const { return media_->channels; }
int AudioRangeReader::sample_width() const { return media_->width; }
int64_t AudioRangeReader::frame_at_ms(int64_t ms) const { return ms * media_->rate / 1000; }

int64_t AudioRangeReader::read(int64_t first_frame, int64_t end_frame, const RangeBlock& on_block) {
  Media& m = *media_;
  first_frame = std::max<int64_t>(0, first_frame);
  if (end_frame <= first_frame) return first_frame;
  m.block.frame_rate = m.rate;
  m.block.channels = m.channels;
  m.block.sample_width = m.width;
  const int64_t preroll = PREROLL_MS * m.rate / 1000;

  // A stretch beyond the length the container states is looked for from
  // there (the audio may run on, or end before it).
  const int64_t aim = m.declared > 0 ? std::min(first_frame, m.declared) : first_frame;
  for (int attempt = 0;; ++attempt) {
    int64_t back = preroll;
    for (int i = 0; i < attempt; ++i) back *= 4;
    // From the start, frames are counted as the decoder counts them; after
    // a seek, the first frame with a timestamp places the rest.
    const bool from_start = aim <= back || attempt >= SEEK_TRIES || !m.seek_before(aim - back);
    if (from_start && !m.rewind()) m.fail("cannot go back to the start of the stream");
    int64_t pos = from_start ? 0 : -1;
    bool late = false;
    m.decode([&](AVFrame& f) {
      if (pos < 0) {
        if (f.best_effort_timestamp == AV_NOPTS_VALUE) return true;  // not placed: left out
        pos = av_rescale_q(f.best_effort_timestamp - m.origin, m.stream->time_base, AVRational{1, m.rate});
        if (pos > first_frame) {
          late = true;
          return false;
        }
      }
      const int64_t a = pos, b = pos + f.nb_samples;
      pos = b;
      if (b <= first_frame) return true;
      m.convert(f);
      const int64_t from = std::max(a, first_frame), to = std::min(b, end_frame);
      const std::size_t c = static_cast<std::size_t>(m.channels);
      m.block.samples.assign(m.converted.begin() + static_cast<std::ptrdiff_t>((from - a) * c),
                             m.converted.begin() + static_cast<std::ptrdiff_t>((to - a) * c));
      on_block(m.block, from);
      return b < end_frame;
    });
    if (late || (pos < 0 && !from_start)) continue;  // landed after the stretch, or after the end
    return std::min(std::max<int64_t>(pos, 0), end_frame);
  }
}

}  // namespace quorlen
