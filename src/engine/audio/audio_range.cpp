#include "engine/audio/audio_range.h"

#include <algorithm>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/audio/decoded_frames.h"
#include "engine/audio/libav.h"
#include "engine/audio/media_input.h"

namespace quorlen {

using namespace libav;

namespace {

// Decoded from this far before a stretch, so that a decoder that needs the
// frames before (MP3's bit reservoir, the overlap of AAC and Opus) has them.
constexpr int64_t PREROLL_MS = 500;
// A seek that lands after the stretch is tried again this many times, each
// time from four times as far before it, and then the stream is decoded
// from its start.
constexpr int SEEK_TRIES = 3;

}  // namespace

struct AudioRangeReader::Media {
  std::string path;
  OpenedAudio file;
  PacketPtr pkt;
  FramePtr frame;
  AVStream* stream = nullptr;
  AVCodecContext* dec = nullptr;  // file's
  int rate = 0, channels = 0, width = 0;
  int64_t origin = 0;     // timestamp of the stream's first decoded frame (stream time base)
  int64_t declared = -1;  // frames the container states, -1 when it states none
  std::vector<int32_t> converted;
  DecodedAudio block;

  [[noreturn]] void fail(const std::string& reason,
                         UnreadableMedia::Problem problem = UnreadableMedia::Problem::damaged) const {
    throw UnreadableMedia(problem, path, "cannot decode '" + path + "': " + reason);
  }
  void check(int code, const char* what) const {
    if (code < 0) fail(std::string(what) + ": " + av_message(code));
  }

  void open() {
    file = open_audio(path);
    stream = file.stream;
    dec = file.dec.get();
    pkt.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    if (!pkt || !frame) throw AudioFileError("cannot decode '" + path + "': out of memory");
    rate = dec->sample_rate;
    channels = dec->ch_layout.nb_channels;
    declared = declared_frames(*file.fmt, *stream, rate);
    if (dec->sample_fmt != AV_SAMPLE_FMT_NONE) width = width_for_format(dec->sample_fmt);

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
        const int rc = avcodec_receive_frame(dec, frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc == AVERROR_INVALIDDATA) continue;
        check(rc, "decoding failed");
        if (rate <= 0) rate = frame->sample_rate;
        if (channels <= 0) channels = frame->ch_layout.nb_channels;
        if (width == 0) width = width_for_format(static_cast<AVSampleFormat>(frame->format));
        if (frame->sample_rate != rate) fail("sample rate changes within the stream");
        if (frame->ch_layout.nb_channels != channels) fail("channel count changes within the stream");
        const bool more = take(*frame);
        av_frame_unref(frame.get());
        if (!more) return false;
      }
    };
    for (;;) {
      const int rc = av_read_frame(file.fmt.get(), pkt.get());
      if (rc == AVERROR_EOF || (rc < 0 && avio_feof(file.fmt->pb))) break;
      check(rc, "cannot read");
      if (pkt->stream_index == stream->index) {
        const int send = avcodec_send_packet(dec, pkt.get());
        if (send < 0 && send != AVERROR_INVALIDDATA && send != AVERROR(EAGAIN)) {
          av_packet_unref(pkt.get());
          check(send, "decoding failed");
        }
      }
      av_packet_unref(pkt.get());
      if (!drain()) return;
    }
    const int flush = avcodec_send_packet(dec, nullptr);
    if (flush < 0 && flush != AVERROR_EOF) check(flush, "decoding failed");
    drain();
  }

  // Back to the start of the stream (false when the demuxer cannot seek).
  bool rewind() {
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    if (av_seek_frame(file.fmt.get(), stream->index, start, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(file.fmt.get(), stream->index, INT64_MIN, start, start, 0) < 0)
      return false;
    avcodec_flush_buffers(dec);
    return true;
  }

  // To a point at or before frame `at` (false when the demuxer cannot seek).
  bool seek_before(int64_t at) {
    const int64_t ts = origin + av_rescale_q(at, AVRational{1, rate}, stream->time_base);
    if (avformat_seek_file(file.fmt.get(), stream->index, INT64_MIN, ts, ts, 0) < 0) return false;
    avcodec_flush_buffers(dec);
    return true;
  }

  // The frame's samples, interleaved, at the decoder's width and scale.
  void convert(const AVFrame& f) {
    converted.clear();
    try {
      append_frame(f, channels, width, converted);
    } catch (const UnreadableMedia& e) {
      fail(e.what(), e.problem);
    } catch (const AudioFileError& e) {
      fail(e.what(), UnreadableMedia::Problem::unsupported);
    }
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
