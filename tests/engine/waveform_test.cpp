// Waveform overview (bucket arithmetic, scale, channel mix) and sound-track
// extraction through the real ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/audio/decode.h"
#include "engine/audio/decoded_audio.h"
#include "engine/audio/pcm.h"
#include "engine/audio/waveform.h"
#include "engine/base/process_runner.h"
#include "engine/quorlen.h"
#include "support/media_fixtures.h"
#include "support/scratch_dir.h"
#include "support/wav_bytes.h"

namespace {

using quorlen::Quorlen;
using quorlen::testing::ScratchDir;
using quorlen::testing::write_wav16;

// A deterministic pattern that covers the whole 16-bit range.
std::vector<int16_t> pattern_samples(std::size_t n) {
  std::vector<int16_t> s(n);
  // The multiplier 7919 is odd, so no value repeats within 65536 consecutive samples; i = 0 gives
  // 13 - 32768 = -32755 and i = 1 gives -24836. The cast to int32_t comes before the subtraction,
  // which would otherwise wrap in unsigned arithmetic.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(static_cast<int32_t>((i * 7919u + 13u) % 65536u) - 32768);
  return s;
}

// One file length with the result it must give. The expected figures fit a target of 1000 buckets:
// the size is samples / 1000 rounded down but at least 1, and the pairs are samples / size rounded
// down. So 2999 samples give size 2 and 1499 pairs, with the last sample in no bucket.
struct BucketCase {
  std::size_t samples;
  std::size_t expected_pairs;
  std::size_t expected_size;
  // Fractions are cut, not rounded: 999 samples last 124.875 ms and count as 124.
  int64_t duration_ms;  // at 8 kHz, whole milliseconds
};

TEST(WaveformPeaks, BucketArithmeticFollowsSampleCount) {
  // The lengths sit on both sides of the points where the bucket size steps up (1999 to 2000, 2999
  // to 3000), plus the empty file, which must give no pairs and a duration of 0.
  const BucketCase cases[] = {
      {0, 0, 0, 0},         {1, 1, 1, 0},         {500, 500, 1, 62},    {999, 999, 1, 124},      {1999, 1999, 1, 249},
      {2000, 1000, 2, 250}, {2999, 1499, 2, 374}, {3000, 1000, 3, 375}, {48000, 1000, 48, 6000},
  };
  ScratchDir dir;
  const int rate = 8000;
  for (const BucketCase& c : cases) {
    SCOPED_TRACE("samples=" + std::to_string(c.samples));
    const auto samples = pattern_samples(c.samples);
    const std::string path = dir / ("n" + std::to_string(c.samples) + ".wav");
    write_wav16(path, samples, rate, 1);

    const auto [peaks, duration] = Quorlen::compute_waveform_peaks(path);
    // Fatal on a mismatch, because the loop below uses the pair count to index into the samples
    // and extra pairs would carry it past their end.
    ASSERT_EQ(peaks.size(), c.expected_pairs);
    EXPECT_EQ(duration, c.duration_ms);
    for (std::size_t b = 0; b < peaks.size(); ++b) {
      const auto first = samples.begin() + static_cast<std::ptrdiff_t>(b * c.expected_size);
      const auto [lo, hi] = std::minmax_element(first, first + static_cast<std::ptrdiff_t>(c.expected_size));
      // Exact equality holds because dividing a 16-bit integer by 32768, a power of two, loses
      // nothing in a double.
      ASSERT_EQ(peaks[b].first, *lo / 32768.0) << "bucket " << b;
      ASSERT_EQ(peaks[b].second, *hi / 32768.0) << "bucket " << b;
    }
  }
}

TEST(WaveformPeaks, CustomBucketCountAndInvalidCount) {
  ScratchDir dir;
  const std::string path = dir / "a.wav";
  write_wav16(path, pattern_samples(1000), 8000, 1);
  EXPECT_EQ(Quorlen::compute_waveform_peaks(path, 10).first.size(), 10u);
  EXPECT_EQ(Quorlen::compute_waveform_peaks(path, 3).first.size(), 3u);  // size 333, 1 sample dropped
  // A count of zero leaves no bucket size to compute, so the call has to throw instead of
  // returning an empty list.
  EXPECT_THROW(Quorlen::compute_waveform_peaks(path, 0), std::invalid_argument);
}

TEST(WaveformPeaks, SixteenBitExtremesMapToFloatScale) {
  ScratchDir dir;
  const std::string path = dir / "extremes.wav";
  // Four samples are far fewer than the default bucket count, so each gets a bucket of its own and
  // its minimum equals its maximum.
  write_wav16(path, {-32768, 32767, 0, -1}, 8000, 1);
  const auto [peaks, duration] = Quorlen::compute_waveform_peaks(path);
  ASSERT_EQ(peaks.size(), 4u);
  EXPECT_EQ(peaks[0].first, -1.0);
  EXPECT_EQ(peaks[0].second, -1.0);
  // 32767 / 32768: the scale is the same for both signs, so positive full scale stays just below
  // 1.0 while -32768 reaches -1.0.
  EXPECT_EQ(peaks[1].first, 0.999969482421875);
  EXPECT_EQ(peaks[1].second, 0.999969482421875);
  EXPECT_EQ(peaks[2].first, 0.0);
  EXPECT_EQ(peaks[3].second, -1.0 / 32768.0);
  // Four samples at 8 kHz last 0.5 ms, which is cut to 0.
  EXPECT_EQ(duration, 0);
}

TEST(WaveformPeaks, StereoFollowsOneChannelMixAndFileDuration) {
  ScratchDir dir;
  const std::string path = dir / "stereo.wav";
  // 1500 frames at 1000 Hz: L and R differ; the mix is their mean.
  std::vector<int16_t> frames;
  for (int i = 0; i < 1500; ++i) {
    // The largest values, 14990 and -2998 at i = 1499, fit in 16 bits, and the two channels always
    // sum to the even number 8i, so their mean 4i needs no rounding.
    frames.push_back(static_cast<int16_t>(i * 10));
    frames.push_back(static_cast<int16_t>(-i * 2));
  }
  write_wav16(path, frames, 1000, 2);
  const auto [peaks, duration] = Quorlen::compute_waveform_peaks(path);
  // Duration counts frames, not interleaved samples: 1500 frames at 1000 Hz are 1500 ms, although
  // the file holds 3000 samples.
  EXPECT_EQ(duration, 1500);
  ASSERT_EQ(peaks.size(), 1500u);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const double mix = static_cast<double>(i) * 4.0 / 32768.0;  // mean of 10i and -2i
    ASSERT_EQ(peaks[i].first, mix) << i;
    ASSERT_EQ(peaks[i].second, mix) << i;
  }
}

// An MP3 states a length that includes its encoder padding, so the decoded
// length is a frame or so shorter and its bucket size is another: the pairs
// still follow the decoded samples exactly, for the mix and each channel.
TEST(WaveformPeaks, LossyStreamWithAnInexactStatedLengthGivesTheDecodedSamplesPeaks) {
  ScratchDir dir;
  const std::string mp3 = dir / "noise.mp3";
  quorlen::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=7.3:c=pink:r=44100:a=0.4",
                        "-ac", "2", "-codec:a", "libmp3lame", "-b:a", "128k", mp3});
  const quorlen::DecodedAudio audio = quorlen::decode_audio_file(mp3);
  const quorlen::DecodedAudio mono = quorlen::to_mono(audio);
  // Recomputes the pairs straight from the decoded samples, for the one channel picked by `lane`.
  // The pair count can exceed `buckets`: 321930 frames with 1000 buckets give size 321 and 1002
  // pairs.
  auto expected = [&](const quorlen::DecodedAudio& a, std::size_t lane, int buckets) {
    const std::size_t c = static_cast<std::size_t>(a.channels), n = a.frame_count();
    const std::size_t size = std::max<std::size_t>(1, n / static_cast<std::size_t>(buckets));
    std::vector<std::pair<double, double>> out;
    for (std::size_t b = 0; b < n / size; ++b) {
      // Starting from the opposite extremes lets the first sample of the bucket replace both.
      int32_t lo = INT32_MAX, hi = INT32_MIN;
      for (std::size_t i = b * size; i < (b + 1) * size; ++i) {
        lo = std::min(lo, a.samples[i * c + lane]);
        hi = std::max(hi, a.samples[i * c + lane]);
      }
      // Full scale for the decoded width: 32768 for two-byte samples, 2^31 for four-byte ones.
      const float scale = std::ldexp(1.0f, 8 * a.sample_width - 1);
      // The division is done in float on purpose: a four-byte sample can need more digits than a
      // float holds, so dividing in double could give values that fail the exact comparison below.
      out.emplace_back(static_cast<float>(lo) / scale, static_cast<float>(hi) / scale);
    }
    return out;
  };
  for (int buckets : {1000, 37, 4999}) {
    SCOPED_TRACE(buckets);
    const auto [peaks, duration] = Quorlen::compute_waveform_peaks(mp3, buckets);
    EXPECT_EQ(duration, audio.duration_ms());
    // The mix is a single channel, so its lane is 0; the stereo audio is used further down for the
    // separate channels.
    EXPECT_EQ(peaks, expected(mono, 0, buckets));
    const auto [lanes, lanes_duration] = quorlen::channel_peaks(mp3, buckets);
    ASSERT_EQ(lanes.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(lanes[c], expected(audio, c, buckets)) << "channel " << c;
  }
}

TEST(WaveformPeaks, UndecodableFileFails) {
  ScratchDir dir;
  const std::string path = dir / "text.wav";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before it is read.
  std::ofstream(path) << "this is not audio";
  EXPECT_THROW(Quorlen::compute_waveform_peaks(path), quorlen::AudioFileError);
}

TEST(ExtractAudio, MonoMp3BecomesMono48kHz24BitWav) {
  ScratchDir dir;
  const std::string mp3 = dir / "tone.mp3";
  // The source is lossy and at 44.1 kHz, so the sample format and rate checked below can only come
  // from the extraction.
  quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "1", "-codec:a", "libmp3lame",
                              mp3});
  const std::string wav = dir / "out.wav";
  EXPECT_EQ(Quorlen::extract_audio(mp3, wav), wav);
  const auto streams = quorlen::testing::probe_streams(wav);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "pcm_s24le");
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
  EXPECT_EQ(streams[0].at("channels"), 1);
}

TEST(ExtractAudio, VideoKeepsChannelsAndDropsPicture) {
  ScratchDir dir;
  const std::string mov = dir / "clip.mov";
  // The tone is spread to two channels and stored at 22050 Hz beside a video stream, so the checks
  // can tell a kept channel count from a converted rate.
  quorlen::testing::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                              "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=22050:duration=1", "-ac", "2",
                              "-c:v", "mpeg4", "-c:a", "aac", "-shortest", mov});
  const std::string wav = dir / "clip.wav";
  Quorlen::extract_audio(mov, wav);
  const auto streams = quorlen::testing::probe_streams(wav);
  // A single stream in the result shows that the picture was left out.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_type"), "audio");
  EXPECT_EQ(streams[0].at("channels"), 2);
  EXPECT_EQ(streams[0].at("sample_rate"), "48000");
}

TEST(ExtractAudio, UnreadableInputFailsNamingCommandAndStatus) {
  ScratchDir dir;
  const std::string bad = dir / "garbage.mov";
  std::ofstream(bad) << "no media in here";
  const std::string wav = dir / "never.wav";
  // The exception is caught by hand, not with EXPECT_THROW, because its status and text are
  // examined; FAIL() ends the test if nothing is thrown.
  try {
    Quorlen::extract_audio(bad, wav);
    FAIL() << "extract_audio succeeded on garbage";
  } catch (const quorlen::ProcessError& e) {
    EXPECT_GT(e.exit_status, 0);
    const std::string message = e.what();
    EXPECT_NE(message.find("ffmpeg"), std::string::npos) << message;
    EXPECT_NE(message.find(bad), std::string::npos) << message;
    // The status is looked up from the exception itself, so the test does not depend on which
    // non-zero code ffmpeg returns.
    EXPECT_NE(message.find(std::to_string(e.exit_status)), std::string::npos) << message;
    // ffmpeg's own diagnostics stay out of the message.
    EXPECT_EQ(message.find("Invalid data"), std::string::npos) << message;
  }
}

}  // namespace
