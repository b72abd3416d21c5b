// The audio-file layer: decoding real files made by ffmpeg, the in-memory
// operations, and WAV writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "audio_test_support.h"
#include "engine/audio/decode.h"
#include "engine/audio/frame_store.h"
#include "engine/audio/pcm.h"
#include "engine/audio/resample.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/process_runner.h"
#include "support/files.h"

namespace quorlen {
namespace {

using testing::ScratchDir;

// Runs ffmpeg quietly with a 1 s 440 Hz tone (or the given lavfi inputs).
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  run_process(argv);
}

using testing::read_file_bytes;
using testing::write_file_bytes;

struct DecodeCase {
  std::string name;
  std::string file;                 // output file name (extension selects the container)
  std::vector<std::string> encode;  // codec options
  int channels;
  int rate;
  int width;
  int64_t min_frames, max_frames;  // lossy codecs add priming/padding
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, GivesWidthRateChannelsAndLength) {
  const DecodeCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file(c.file);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=" + std::to_string(c.rate) + ":duration=1"};
  if (c.file.ends_with(".mp4")) {
    args.insert(args.begin(), {"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10"});
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4"});
  }
  args.insert(args.end(), {"-ac", std::to_string(c.channels), "-ar", std::to_string(c.rate)});
  args.insert(args.end(), c.encode.begin(), c.encode.end());
  args.push_back(path);
  ffmpeg(args);

  const DecodedAudio a = decode_audio_file(path);
  EXPECT_EQ(a.channels, c.channels);
  EXPECT_EQ(a.frame_rate, c.rate);
  EXPECT_EQ(a.sample_width, c.width);
  EXPECT_GE(static_cast<int64_t>(a.frame_count()), c.min_frames);
  EXPECT_LE(static_cast<int64_t>(a.frame_count()), c.max_frames);
  EXPECT_EQ(a.samples.size(), a.frame_count() * static_cast<std::size_t>(a.channels));
  // lavfi's sine is at 1/8 of full scale (-18.06 dBFS); the up-mix to stereo
  // and lossy coding move it by a few dB, a wrong scale by tens of dB.
  EXPECT_GT(peak_dbfs(a), -24.0);
  EXPECT_LT(peak_dbfs(a), -14.0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeTable,
    ::testing::Values(
        DecodeCase{"wav_u8", "a.wav", {"-c:a", "pcm_u8"}, 1, 8000, 1, 8000, 8000},
        DecodeCase{"wav_s16_stereo", "a.wav", {"-c:a", "pcm_s16le"}, 2, 44100, 2, 44100, 44100},
        DecodeCase{"wav_s24", "a.wav", {"-c:a", "pcm_s24le"}, 1, 48000, 4, 48000, 48000},
        DecodeCase{"wav_s32", "a.wav", {"-c:a", "pcm_s32le"}, 2, 48000, 4, 48000, 48000},
        DecodeCase{"wav_float", "a.wav", {"-c:a", "pcm_f32le"}, 1, 22050, 4, 22050, 22050},
        DecodeCase{"flac_16", "a.flac", {"-sample_fmt", "s16"}, 1, 16000, 2, 16000, 16000},
        DecodeCase{"mp3_stereo", "a.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 2, 44100, 4, 44100, 46000},
        DecodeCase{"aac_in_mp4_audio", "a.m4a", {"-c:a", "aac"}, 1, 48000, 4, 47000, 50000},
        DecodeCase{"video_with_sound", "a.mp4", {"-c:a", "aac"}, 2, 44100, 4, 43000, 46000}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return i.param.name; });

TEST(Decode, SamplesOf16BitWavAreExact) {
  ScratchDir dir;
  DecodedAudio a{{}, 16000, 2, 2};  // samples, rate, width, channels
  for (int i = 0; i < 3000; ++i) a.samples.push_back((i * 7919) % 65536 - 32768);
  write_wav(a, dir.file("x.wav"));
  const DecodedAudio b = decode_audio_file(dir.file("x.wav"));
  EXPECT_EQ(b.samples, a.samples);
  EXPECT_EQ(b.channels, 2);
  EXPECT_EQ(b.frame_rate, 16000);
}

// The float path: a float WAV written by the writer comes back exactly,
// beyond full scale too; integer sources are scaled; 24-bit PCM keeps its
// values; chunks sit between "fmt " and "data".
// Floating-point sources decoded to integers: v * 2^31 rounded to the
// nearest whole number with ties to even, and clamped to the 32-bit range
// beyond full scale.
TEST(WavWriterAndFloatDecode, FloatSamplesRoundHalfToEvenAndClampAsIntegers) {
  ScratchDir dir;
  const float step = std::ldexp(1.0f, -31);  // one unit of the 32-bit scale
  const std::vector<float> values = {0.5f * step,  1.5f * step, 2.5f * step, -2.5f * step, 2.4f * step * 1000,
                                     -0.5f * step, 1.0f,        -1.0f,       2.0f,         -3.0f,
                                     0.25f};
  const std::vector<int32_t> want = {
      0,      2,         2,         -2,        static_cast<int32_t>(std::nearbyint(2.4f * step * 1000 * 2147483648.0)),
      0,      INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN,
      1 << 29};
  {
    WavWriter w(dir.file("f.wav"), WavEncoding::float32, 1, 8000, values.size());
    w.write(values.data(), values.size());
    w.finish();
  }
  const DecodedAudio a = decode_audio_file(dir.file("f.wav"));
  EXPECT_EQ(a.sample_width, 4);
  EXPECT_EQ(a.samples, want);
}

TEST(WavWriterAndFloatDecode, RoundTripsWithoutClippingOrRounding) {
  ScratchDir dir;
  const std::vector<float> values = {0.0f, 1.5f, -2.25f, 1e-7f, -1.0f, 0.123456789f};
  {
    WavWriter w(dir.file("f.wav"), WavEncoding::float32, 2, 44100, 3);
    w.write(values.data(), 3);
    w.finish();
  }
  FloatAudio f;
  f.samples.assign(99, 7.0f);  // an earlier file's samples
  decode_audio_file_float(dir.file("f.wav"), f);
  EXPECT_EQ(f.samples, values);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.frame_rate, 44100);
  EXPECT_EQ(static_cast<unsigned char>(read_file_bytes(dir.file("f.wav"))[20]), 3);  // IEEE float

  const std::vector<int32_t> ints = {-8388608, 8388607, 0, -1, 12345};
  {
    WavWriter w(dir.file("p.wav"), WavEncoding::pcm24, 1, 48000, ints.size(), {{"bext", std::string(603, 'x')}});
    w.write(ints.data(), ints.size());
    w.finish();
  }
  const std::string bytes = read_file_bytes(dir.file("p.wav"));
  EXPECT_EQ(bytes.substr(36, 4), "bext");
  EXPECT_EQ(bytes.substr(36 + 8 + 604, 4), "data");  // odd chunk padded to even
  EXPECT_EQ(bytes.size(), 36u + 8 + 604 + 8 + 15);
  const DecodedAudio d = decode_audio_file(dir.file("p.wav"));
  ASSERT_EQ(d.samples.size(), ints.size());
  for (std::size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(d.samples[i], ints[i] * 256);
  decode_audio_file_float(dir.file("p.wav"), f);
  for (std::size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(f.samples[i], static_cast<float>(ints[i]) / 8388608.0f);
}

TEST(WavWriterAndFloatDecode, WrongFrameCountOrUnfinishedWriterLeavesNoFile) {
  ScratchDir dir;
  const std::vector<float> values(10, 0.5f);
  {
    WavWriter w(dir.file("short.wav"), WavEncoding::float32, 1, 8000, 10);
    w.write(values.data(), 4);
    EXPECT_THROW(w.finish(), AudioFileError);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("short.wav")));
  {
    WavWriter w(dir.file("abandoned.wav"), WavEncoding::float32, 1, 8000, 10);
    w.write(values.data(), 10);
    EXPECT_THROW(w.write(values.data(), 1), AudioFileError);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("abandoned.wav")));
}

TEST(WavWriterAndFloatDecode, NonFiniteSamplesAreRefusedByBothDecoders) {
  ScratchDir dir;
  for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    SCOPED_TRACE(bad);
    std::vector<float> values(1000, 0.25f);
    values[500] = bad;
    const std::string path = dir.file("bad.wav");
    {
      WavWriter w(path, WavEncoding::float32, 1, 16000, values.size());
      w.write(values.data(), values.size());
      w.finish();
    }
    try {
      decode_audio_file(path);
      ADD_FAILURE() << "no error";
    } catch (const AudioFileError& e) {
      EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    FloatAudio f;
    EXPECT_THROW(decode_audio_file_float(path, f), AudioFileError);
  }
}

TEST(WavWriterAndFloatDecode, FloatResamplingMatchesTheIntegerResamplerAndKeepsOvershoots) {
  DecodedAudio ints{{}, 44100, 4, 2};  // samples, rate, width, channels
  FloatAudio floats;
  floats.frame_rate = 44100;
  floats.channels = 2;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int32_t> v(-(1 << 29), 1 << 29);
  for (int i = 0; i < 2 * 44100 * 12; ++i) {  // long enough to be resampled in pieces
    ints.samples.push_back(v(rng) & ~0xFF);
    floats.samples.push_back(static_cast<float>(ints.samples.back()) / 2147483648.0f);
  }
  const DecodedAudio a = resample(ints, 48000);
  const FloatAudio b = resample(floats, 48000);
  ASSERT_EQ(b.samples.size(), a.samples.size());
  EXPECT_EQ(b.frame_rate, 48000);
  for (std::size_t i = 0; i < a.samples.size(); i += 97)
    ASSERT_NEAR(b.samples[i], static_cast<float>(a.samples[i]) / 2147483648.0f, 1e-6f) << i;
  EXPECT_EQ(resample(floats, 48000, 1).samples, b.samples);  // pieces do not change the result
  // Consuming the input as it goes, in groups of pieces or as one: the same
  // frames, and the input left without samples.
  for (const double piece_seconds : {5.5, 30.0}) {
    SCOPED_TRACE(piece_seconds);
    FloatAudio consumed = floats;
    EXPECT_EQ(resample_consuming(consumed, 48000, piece_seconds).samples, b.samples);
    EXPECT_TRUE(consumed.samples.empty());
  }
  // A float signal beyond full scale stays beyond it.
  for (float& x : floats.samples) x *= 8.0f;
  const FloatAudio loud = resample(floats, 48000);
  EXPECT_GT(*std::max_element(loud.samples.begin(), loud.samples.end()), 1.5f);
}

// Decoding into a used buffer gives the same audio as a fresh decode, and
// the progress calls see the frames grow with the format already known, the
// last call holding everything.
TEST(Decode, IntoAUsedBufferWithProgress) {
  ScratchDir dir;
  DecodedAudio a{{}, 22050, 4, 2};  // samples, rate, width, channels
  for (int i = 0; i < 200000; ++i) a.samples.push_back(static_cast<int32_t>(uint32_t(i) * 2654435761u) & ~0xFF);
  write_wav(a, dir.file("x.wav"));
  DecodedAudio b;
  b.samples.assign(500000, 7);  // an earlier file's samples
  b.frame_rate = 8000;
  std::vector<std::size_t> seen;
  decode_audio_file_into(dir.file("x.wav"), b, [&](const DecodedAudio& so_far) {
    EXPECT_EQ(so_far.channels, 2);
    EXPECT_EQ(so_far.frame_rate, 22050);
    EXPECT_EQ(so_far.sample_width, 4);
    EXPECT_TRUE(std::equal(so_far.samples.begin(), so_far.samples.end(), a.samples.begin()));
    seen.push_back(so_far.samples.size());
  });
  EXPECT_EQ(b.samples, a.samples);
  EXPECT_EQ(b.frame_rate, 22050);
  ASSERT_GT(seen.size(), 1u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.back(), a.samples.size());
  EXPECT_THROW(decode_audio_file_into(dir.file("missing.wav"), b), AudioFileError);
}

// The input held at its source's width gives DecodedAudio's samples, value
// for value, for every kind of source: 8- and 16-bit ones held as 16-bit
// integers, sources of 24 bits (PCM, FLAC, ALAC) packed in three bytes,
// 32-bit integers, floating-point (beyond full scale too) and lossy ones as
// 32-bit integers, in memory or, given directories, in a file without a
// name read through a mapping. One holder takes the files in turn, so that
// storage left from a file of another width does not leak into the next;
// what it shows while decoding is a prefix of the whole.
TEST(Decode, CompactHolderGivesTheSamplesOfDecodedAudio) {
  using Storage = CompactAudio::Storage;
  struct Case {
    const char* name;
    std::vector<std::string> encode;
    int width;
    Storage storage;
    bool in_file = false;  // directories given for 32-bit integers
  };
  const std::vector<Case> cases = {
      {"wav_u8", {"-c:a", "pcm_u8", "a.wav"}, 1, Storage::int16},
      {"wav_s16_stereo", {"-ac", "2", "-c:a", "pcm_s16le", "a.wav"}, 2, Storage::int16},
      {"flac_16", {"-sample_fmt", "s16", "a.flac"}, 2, Storage::int16},
      {"wav_s24", {"-c:a", "pcm_s24le", "a.wav"}, 4, Storage::pcm24},
      {"wav_s24_6ch", {"-ac", "6", "-c:a", "pcm_s24le", "a.wav"}, 4, Storage::pcm24},
      {"flac_24_stereo", {"-ac", "2", "-sample_fmt", "s32", "a.flac"}, 4, Storage::pcm24},
      {"alac_24", {"-c:a", "alac", "-sample_fmt", "s32p", "a.m4a"}, 4, Storage::pcm24},
      {"wav_s32", {"-c:a", "pcm_s32le", "a.wav"}, 4, Storage::int32},
      {"wav_s24_again", {"-c:a", "pcm_s24le", "a.wav"}, 4, Storage::pcm24},
      {"wav_float_beyond_full_scale", {"-af", "volume=4", "-c:a", "pcm_f32le", "a.wav"}, 4, Storage::int32},
      {"mp3", {"-c:a", "libmp3lame", "-b:a", "96k", "a.mp3"}, 4, Storage::int32},
      {"wav_s16_again", {"-c:a", "pcm_s16le", "a.wav"}, 2, Storage::int16},
      {"wav_s32_6ch_in_file", {"-ac", "6", "-c:a", "pcm_s32le", "a.wav"}, 4, Storage::int32, true},
      {"wav_float_in_file", {"-af", "volume=4", "-c:a", "pcm_f32le", "a.wav"}, 4, Storage::int32, true},
      {"wav_s16_after_a_file", {"-c:a", "pcm_s16le", "a.wav"}, 2, Storage::int16, true},
      {"aac_in_file", {"-ac", "2", "-c:a", "aac", "-b:a", "96k", "a.m4a"}, 4, Storage::int32, true},
      {"wav_s32_in_memory_again", {"-c:a", "pcm_s32le", "a.wav"}, 4, Storage::int32},
      {"raw_adts_aac_in_file", {"-c:a", "aac", "-f", "adts", "a.aac"}, 4, Storage::int32, true},
  };
  CompactAudio held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string files = dir.file("files");
    std::filesystem::create_directory(files);
    held.file_directories.clear();
    if (c.in_file) held.file_directories = {dir.file("missing"), files};
    // Long enough for several of the file's write blocks.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "anoisesrc=duration=7:amplitude=0.7:sample_rate=44100"};
    args.insert(args.end(), c.encode.begin(), c.encode.end() - 1);
    const std::string path = dir.file(c.encode.back());
    args.push_back(path);
    ffmpeg(args);
    const DecodedAudio want = decode_audio_file(path);
    ASSERT_EQ(want.sample_width, c.width);
    std::size_t calls = 0;
    decode_audio_file_compact(path, held, [&](const CompactAudio& so_far) {
      ++calls;
      const PcmView v = so_far.view();
      ASSERT_LE(v.frame_count(), want.frame_count());
      const std::size_t n = v.frame_count() * static_cast<std::size_t>(v.channels);
      v.visit([&](const auto* s) { EXPECT_TRUE(std::equal(s, s + n, want.samples.begin())); });
    });
    EXPECT_GT(calls, 0u);
    EXPECT_EQ(held.sample_width, want.sample_width);
    EXPECT_EQ(held.frame_rate, want.frame_rate);
    EXPECT_EQ(held.channels, want.channels);
    ASSERT_EQ(held.frame_count(), want.frame_count());
    EXPECT_EQ(held.storage(), c.storage);
    const PcmView v = held.view();
    EXPECT_EQ(v.narrow != nullptr, c.storage == Storage::int16);
    EXPECT_EQ(v.packed != nullptr, c.storage == Storage::pcm24);
    EXPECT_EQ(v.wide != nullptr, c.storage == Storage::int32);
    const bool file = c.in_file && c.storage == Storage::int32;
    EXPECT_EQ(held.file != nullptr, file);
    EXPECT_EQ(v.mapped, file);
    EXPECT_EQ(held.narrow.size() + held.packed.size() + held.wide.size() + (held.file ? held.file->size() : 0),
              held.sample_count());
    EXPECT_TRUE(std::filesystem::is_empty(files));
    std::vector<int32_t> got;
    v.visit([&](const auto* s) { got.assign(s, s + held.sample_count()); });
    EXPECT_EQ(got, want.samples);
    // The pages given back read as before.
    v.release(0, v.frame_count());
    v.visit([&](const auto* s) { EXPECT_TRUE(std::equal(s, s + held.sample_count(), want.samples.begin())); });
    if (std::string(c.name) == "wav_s32")  // would not fit three bytes
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](int32_t x) { return (x & 0xFF) != 0; }));
  }
  held.release();
  EXPECT_EQ(held.frame_count(), 0u);
  EXPECT_THROW(decode_audio_file_compact("/nonexistent/a.wav", held), AudioFileError);
}

// Values that claim to be packed in three bytes but need the low byte move
// the held samples to 32 bits at the first such value, with the room
// reserved for them; every value stays what it was.
TEST(Decode, PackedHolderWidensAtTheFirstValueThatNeedsAllFourBytes) {
  CompactAudio held;
  held.sample_width = 4;
  held.channels = 2;
  held.packed_24 = true;
  held.packed.reserve(1000);
  const int32_t low = std::numeric_limits<int32_t>::min(), high = 0x7FFFFF00;
  const std::vector<std::vector<int32_t>> pieces = {
      {low, high, 0, -256, 0x12345600, 256},
      {-512, 0x40000000, 0x12345601, 768},  // the third value needs its low byte
      {1024, low},
  };
  std::vector<int32_t> want;
  const CompactAudio::Storage after[] = {CompactAudio::Storage::pcm24, CompactAudio::Storage::int32,
                                         CompactAudio::Storage::int32};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    held.append_wide(pieces[i].data(), pieces[i].size());
    want.insert(want.end(), pieces[i].begin(), pieces[i].end());
    EXPECT_EQ(held.storage(), after[i]);
    ASSERT_EQ(held.sample_count(), want.size());
    std::vector<int32_t> got;
    const PcmView v = held.view();
    v.visit([&](const auto* s) { got.assign(s, s + held.sample_count()); });
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(held.packed.capacity(), 0u);
  EXPECT_GE(held.wide.capacity(), 1000u);
}

TEST(Decode, WrittenWavRoundTripsEveryWidth) {
  ScratchDir dir;
  for (int width : {1, 2, 4}) {
    SCOPED_TRACE(width);
    DecodedAudio a;
    a.frame_rate = 8000;
    a.sample_width = width;
    a.channels = 1;
    const int64_t max = int64_t(1) << (8 * width - 1);
    a.samples = {static_cast<int32_t>(-max), static_cast<int32_t>(max - 1), 0, -1, 1};
    write_wav(a, dir.file("w.wav"));
    const DecodedAudio b = decode_audio_file(dir.file("w.wav"));
    EXPECT_EQ(b.sample_width, width);
    EXPECT_EQ(b.samples, a.samples);
    // Standard PCM header: format tag 1 and the width's bit depth.
    const std::string bytes = read_file_bytes(dir.file("w.wav"));
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(bytes[20]), 1);
    EXPECT_EQ(static_cast<unsigned char>(bytes[34]), 8 * width);
    EXPECT_EQ(bytes.size(), 44u + 5u * static_cast<unsigned>(width));
  }
}

TEST(Decode, FormatComesFromContentNotName) {
  ScratchDir dir;
  ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "libmp3lame", dir.file("really_mp3.wav")});
  const DecodedAudio a = decode_audio_file(dir.file("really_mp3.wav"));
  EXPECT_EQ(a.sample_width, 4);  // decoded as MP3 (lossy: width 4), not as PCM WAV
  EXPECT_GT(a.frame_count(), 20000u);
}

TEST(Decode, BadFilesRaiseErrorsNamingTheFile) {
  ScratchDir dir;
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  write_file_bytes(dir.file("empty.wav"), "");
  write_file_bytes(dir.file("random.mp3"), noise);
  write_file_bytes(dir.file("text.wav"), "this is not audio at all, just some words\n");
  ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s16le", dir.file("full.wav")});
  const std::string full = read_file_bytes(dir.file("full.wav"));
  write_file_bytes(dir.file("truncated.wav"), full.substr(0, full.size() / 2));
  write_file_bytes(dir.file("truncated_header.wav"), full.substr(0, 30));
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "mpeg4", dir.file("silent.mp4")});

  for (const char* name :
       {"empty.wav", "random.mp3", "text.wav", "truncated.wav", "truncated_header.wav", "silent.mp4", "missing.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    try {
      decode_audio_file(path);
      ADD_FAILURE() << "no error";
    } catch (const AudioFileError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot decode '" + path + "': "), std::string::npos) << e.what();
    }
  }
}

TEST(AudioOps, FromRawLittleEndian) {
  const DecodedAudio a = audio_from_raw(std::string("\x01\x80\xff\x7f\x00\x00", 6), 8000, 2, 1);
  EXPECT_EQ(a.samples, (std::vector<int32_t>{-32767, 32767, 0}));
  EXPECT_EQ(audio_from_raw(std::string("\x80\x7f\xff", 3), 8000, 1, 1).samples, (std::vector<int32_t>{-128, 127, -1}));
  EXPECT_EQ(audio_from_raw(std::string("\x00\x00\x00\x80\x01\x00\x00\x00", 8), 8000, 4, 2).samples,
            (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 1}));
  EXPECT_THROW(audio_from_raw(std::string(3, '\0'), 8000, 2, 1), AudioFileError);
  EXPECT_THROW(audio_from_raw(std::string(6, '\0'), 8000, 3, 1), AudioFileError);
  EXPECT_THROW(audio_from_raw(std::string(8, '\0'), 8000, 2, 0), AudioFileError);
}

TEST(AudioOps, MonoIsTheTruncatedMeanOfChannels) {
  DecodedAudio st = audio_from_raw(std::string(), 8000, 2, 2);
  st.samples = {3, 4, -3, -4, 32767, 32767, -32768, 32767};
  const DecodedAudio m = to_mono(st);
  EXPECT_EQ(m.channels, 1);
  EXPECT_EQ(m.samples, (std::vector<int32_t>{3, -3, 32767, 0}));
  DecodedAudio wide = st;
  wide.sample_width = 4;
  wide.samples = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()};
  EXPECT_EQ(to_mono(wide).samples[0], std::numeric_limits<int32_t>::max());  // no overflow
}

TEST(AudioOps, SliceAndDurationInMilliseconds) {
  DecodedAudio a;
  a.frame_rate = 44100;
  a.sample_width = 2;
  a.channels = 2;
  a.samples.resize(44100 * 2);  // 1 s
  for (std::size_t i = 0; i < a.samples.size(); ++i) a.samples[i] = static_cast<int32_t>(i / 2 % 30000);
  EXPECT_EQ(a.duration_ms(), 1000);
  struct Case {
    int64_t start, end;
    std::size_t first_frame, frames;
  };
  const Case cases[] = {
      {0, 1, 0, 44},   // 1 ms = 44.1 frames, truncated
      {1, 2, 44, 44},  // 44..88
      {500, 1000, 22050, 22050},
      {900, 5000, 39690, 4410},  // cut at the end
      {-100, 10, 0, 441},
      {600, 500, 0, 0},  // end before start: empty
      {2000, 3000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    const DecodedAudio s = slice_ms(a, c.start, c.end);
    ASSERT_EQ(s.frame_count(), c.frames);
    EXPECT_EQ(s.channels, 2);
    if (c.frames) {
      EXPECT_EQ(s.samples[0], static_cast<int32_t>(c.first_frame % 30000));
    }
  }
  DecodedAudio odd = a;
  odd.samples.resize(2 * 44099);
  EXPECT_EQ(odd.duration_ms(), 999);
}

TEST(AudioOps, ConcatKeepsOrderAndChecksFormat) {
  DecodedAudio a = audio_from_raw(std::string("\x01\x00\x02\x00", 4), 8000, 2, 1);
  DecodedAudio b = audio_from_raw(std::string("\x03\x00", 2), 8000, 2, 1);
  EXPECT_EQ(concat({a, b, a}).samples, (std::vector<int32_t>{1, 2, 3, 1, 2}));
  EXPECT_TRUE(concat({}).samples.empty());
  DecodedAudio c = b;
  c.frame_rate = 16000;
  EXPECT_THROW(concat({a, c}), AudioFileError);
  c = b;
  c.channels = 2;
  c.samples = {1, 2};
  EXPECT_THROW(concat({a, c}), AudioFileError);
}

TEST(AudioOps, PeakLevel) {
  DecodedAudio a = audio_from_raw(std::string(8, '\0'), 8000, 2, 1);
  EXPECT_TRUE(std::isinf(peak_dbfs(a)) && peak_dbfs(a) < 0);
  a.samples[2] = -16384;
  EXPECT_NEAR(peak_dbfs(a), -6.0206, 1e-4);
  a.samples[1] = -32768;
  EXPECT_DOUBLE_EQ(peak_dbfs(a), 0.0);
  DecodedAudio w4 = a;
  w4.sample_width = 4;
  w4.samples = {std::numeric_limits<int32_t>::min()};
  EXPECT_DOUBLE_EQ(peak_dbfs(w4), 0.0);
  EXPECT_TRUE(std::isinf(peak_dbfs(DecodedAudio{})));
}

TEST(AudioOps, ResampleKeepsLengthLevelAndFormat) {
  const int in_rate = 48000;
  DecodedAudio a = testing::pcm16(testing::sine(1000, 0.5, in_rate, in_rate * 2, 2), in_rate, 2);
  const DecodedAudio r = resample(a, 16000);
  EXPECT_EQ(r.frame_rate, 16000);
  EXPECT_EQ(r.channels, 2);
  EXPECT_EQ(r.sample_width, 2);
  EXPECT_NEAR(static_cast<double>(r.frame_count()), 32000.0, 2.0);
  EXPECT_NEAR(peak_dbfs(r), -6.0, 0.05);  // the input's half of full scale
  // Same rate: unchanged.
  EXPECT_EQ(resample(a, in_rate).samples, a.samples);
  // Full-scale square wave: ringing is clipped to the 2-byte range.
  DecodedAudio sq = a;
  for (std::size_t i = 0; i < sq.samples.size(); ++i) sq.samples[i] = (i / 96) % 2 ? 32767 : -32768;
  for (int32_t v : resample(sq, 44100).samples) ASSERT_TRUE(v >= -32768 && v <= 32767);
  EXPECT_TRUE(resample(DecodedAudio{{}, 8000, 2, 1}, 16000).samples.empty());
  EXPECT_THROW(resample(a, 0), AudioFileError);
  FloatAudio refused;
  refused.frame_rate = 44100;
  refused.channels = 1;
  refused.samples.assign(100, 0.5f);
  EXPECT_THROW(resample_consuming(refused, 0), AudioFileError);
  EXPECT_TRUE(refused.samples.empty());
}

// Long audio is resampled in pieces; the pieces must join into exactly what
// one resampler over the whole gives, for whole and fractional rate ratios,
// rates without a common factor, several channels and every width.
TEST(AudioOps, ResampleInPiecesEqualsOneRun) {
  struct Case {
    int in_rate, out_rate, channels, width;
  };
  const Case cases[] = {{48000, 16000, 1, 2}, {44100, 16000, 1, 2}, {16000, 48000, 1, 2}, {44100, 48000, 2, 4},
                        {22050, 16000, 1, 1}, {48000, 44100, 2, 2}, {44101, 16000, 1, 2}, {96000, 16000, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate) + " Hz, " +
                 std::to_string(c.channels) + " channels, width " + std::to_string(c.width));
    DecodedAudio a;
    a.frame_rate = c.in_rate;
    a.channels = c.channels;
    a.sample_width = c.width;
    const int64_t max = int64_t(1) << (8 * c.width - 1);
    a.samples.resize(static_cast<std::size_t>(c.in_rate) * 23 * static_cast<std::size_t>(c.channels) + 17);
    a.samples.resize(a.samples.size() / static_cast<std::size_t>(c.channels) * static_cast<std::size_t>(c.channels));
    uint64_t state = 99;
    for (auto& v : a.samples) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v = static_cast<int32_t>(static_cast<int64_t>(state >> 11) % (2 * max) - max);
    }
    const DecodedAudio one = resample(a, c.out_rate, 1);
    for (int pieces : {2, 4}) {
      const DecodedAudio split = resample(a, c.out_rate, pieces);
      ASSERT_EQ(split.samples.size(), one.samples.size()) << pieces << " pieces";
      EXPECT_TRUE(split.samples == one.samples) << pieces << " pieces";
    }
    // The float resampler consuming its input, in pieces of about 5.2 s one
    // or two at a time, and at the same rate.
    FloatAudio f;
    f.frame_rate = c.in_rate;
    f.channels = c.channels;
    for (const int32_t v : a.samples) f.samples.push_back(static_cast<float>(v) / static_cast<float>(max));
    const FloatAudio whole = resample(f, c.out_rate, 1);
    for (const int at_once : {1, 2}) {
      FloatAudio consumed = f;
      const FloatAudio by_groups = resample_consuming(consumed, c.out_rate, 5.2, at_once);
      EXPECT_TRUE(consumed.samples.empty());
      EXPECT_EQ(by_groups.frame_rate, c.out_rate);
      EXPECT_EQ(by_groups.channels, c.channels);
      ASSERT_EQ(by_groups.samples.size(), whole.samples.size()) << at_once;
      EXPECT_TRUE(by_groups.samples == whole.samples) << at_once;
    }
    // The same read from a file and handed on piece by piece.
    ScratchDir dir;
    FrameStore stored(c.channels, c.in_rate, {dir.path()});
    ASSERT_FALSE(stored.directory().empty());
    stored.append(f.samples.data(), f.frame_count());
    stored.finish();
    for (const int at_once : {1, 2}) {
      std::vector<float> handed;
      std::size_t largest = 0;
      resample_frames(
          stored, c.out_rate,
          [&](const float* frames, std::size_t count) {
            handed.insert(handed.end(), frames, frames + count * static_cast<std::size_t>(c.channels));
            largest = std::max(largest, count);
          },
          5.2, at_once);
      ASSERT_EQ(handed.size(), whole.samples.size()) << at_once;
      EXPECT_TRUE(handed == whole.samples) << at_once;
      EXPECT_LT(largest, whole.frame_count() / 2) << "more than a piece at a time";
    }
    FloatAudio same_rate = f;
    EXPECT_TRUE(resample_consuming(same_rate, c.in_rate).samples == f.samples);
    EXPECT_TRUE(same_rate.samples.empty());
  }
}

TEST(AudioOps, WriteWavToAMissingDirectoryFails) {
  ScratchDir dir;
  const std::string path = dir.file("no/such/dir/out.wav");
  DecodedAudio a = audio_from_raw(std::string(4, '\0'), 8000, 2, 1);
  try {
    write_wav(a, path);
    ADD_FAILURE() << "no error";
  } catch (const AudioFileError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
}

}  // namespace
}  // namespace quorlen
