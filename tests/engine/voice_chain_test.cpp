// The processing chain on synthesised speech with the real ffmpeg and the
// real speech model.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/audio/clipping.h"
#include "engine/audio/decode.h"
#include "engine/audio/frame_store.h"
#include "engine/audio/pcm.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/job_context.h"
#include "engine/base/process_runner.h"
#include "engine/chains/channel_mode.h"
#include "engine/chains/filter_text.h"
#include "engine/loudness/loudness_stats.h"
#include "engine/quorlen.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/resources.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"
#include "support/wav_bytes.h"

namespace {

using quorlen::DecodedAudio;
using quorlen::Quorlen;
using quorlen::testing::ScratchDir;
using quorlen::testing::SpeechRecipe;
using quorlen::testing::write_script;

const Quorlen& engine() { return quorlen::testing::source_tree_engine(); }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> intermediates(const std::string& output) {
  return {output + ".staged.wav", output + ".dsp.wav", output + ".prenorm.wav"};
}

// Checks that the job's speech regions, speech loudness and input figures
// are those of `in` (the decoded input after the channel step) measured
// whole; the figures as measured from the file's floats where they may be
// (given the file at `source`: for a channel step that keeps the input).
// Returns the regions.
std::vector<quorlen::SpeechRegion> expect_measures_of_whole_input(const quorlen::ProcessResult& r,
                                                                  const DecodedAudio& in,
                                                                  const std::string& source = {}) {
  const std::vector<quorlen::SpeechRegion> regions = engine()._detect_speech(in);
  EXPECT_FALSE(regions.empty());
  EXPECT_EQ(r.speech_regions, regions);
  const quorlen::SpeechMask mask = Quorlen::_regions_to_mask(regions, in.frame_count(), in.frame_rate);
  const quorlen::SampleBuffer floats = engine()._segment_to_float_array(in, true);
  EXPECT_EQ(r.measured_lufs,
            engine()._measure_array_loudness(Quorlen::_masked(floats, mask), in.frame_rate, in.channels));
  EXPECT_TRUE(r.report.has_value());
  if (!r.report) return regions;
  const auto want =
      quorlen::loudness_stats_fields(source.empty() ? quorlen::measure_loudness_stats(in, &mask)
                                                    : quorlen::measure_source_loudness_stats(in, source, &mask));
  const auto got = quorlen::loudness_stats_fields(r.report->input);
  for (std::size_t f = 0; f < want.size(); ++f) EXPECT_EQ(got[f].second, want[f].second) << want[f].first;
  return regions;
}

struct ChainCase {
  int frame_rate;
  int channels;
  const char* mode;
  double target;
};

class VoiceChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(VoiceChain, DeliversTargetFormatLengthAndLevel) {
  const ChainCase c = GetParam();
  ScratchDir dir;
  const std::string input = dir.file("input.wav");
  const std::string output = dir.file("out.wav");
  SpeechRecipe recipe;
  recipe.frame_rate = c.frame_rate;
  recipe.channels = c.channels;
  recipe.seconds = 9.0;
  recipe.speech_gain_db = -14.0;  // quiet speech: the chain has to raise it
  quorlen::testing::write_speech_wav(input, recipe, dir.path());

  std::vector<std::string> stages;
  quorlen::ProcessResult result = engine().process_voice(input, output, 0.5, 0.5, 0.5, c.target, c.mode,
                                                         [&](const std::string& s) { stages.push_back(s); });

  EXPECT_EQ(result.output_path, output);
  const bool peak = std::string(c.mode) == "peak_db";
  const std::vector<std::string> want_stages = {
      "Загрузка аудио…",
      "Определение речи (VAD)…",
      "Анализ шумового пола…",
      "Предварительная нормализация (gain staging)…",
      "Шумоподавление, компрессия, EQ (ffmpeg)…",
      peak ? "Измерение пикового уровня после обработки…" : "Измерение громкости после обработки…",
      "True-peak safe лимитер…",
  };
  EXPECT_EQ(stages, want_stages);
  EXPECT_TRUE(std::isfinite(result.measured_lufs));
  EXPECT_NEAR(result.measured_lufs, -34.0, 8.0);  // quiet input speech
  EXPECT_TRUE(std::isfinite(result.gain_db));

  const auto format = quorlen::testing::wav_format(quorlen::testing::read_file_bytes(output)).value();
  EXPECT_TRUE(format.format_tag == 1 || format.format_tag == 0xFFFE) << format.format_tag;
  EXPECT_EQ(format.frame_rate, 48000);
  EXPECT_EQ(format.bits, 24);
  EXPECT_EQ(format.channels, c.channels);

  DecodedAudio out = quorlen::decode_audio_file(output);
  EXPECT_EQ(out.frame_rate, 48000);
  EXPECT_EQ(out.channels, c.channels);
  // The input's 9 s at 48 kHz, within 1 ms, whatever the input's rate.
  EXPECT_NEAR(static_cast<double>(out.frame_count()), 432000.0, 48.0);

  if (peak) {
    double peak_db = quorlen::peak_dbfs(out);
    EXPECT_LE(peak_db, c.target + 0.1);
    EXPECT_GE(peak_db, c.target - 1.0);
  } else {
    // Loudness of the output's speech, gated by the speech of the input.
    DecodedAudio in = quorlen::decode_audio_file(input);
    auto regions = engine()._detect_speech(in);
    ASSERT_FALSE(regions.empty());
    quorlen::SampleBuffer buffer = engine()._segment_to_float_array(out, true);
    auto mask = Quorlen::_regions_to_mask(regions, buffer.shape.back(), 48000);
    double lufs = engine()._measure_array_loudness(Quorlen::_masked(buffer, mask), 48000, out.channels);
    EXPECT_NEAR(lufs, c.target, 1.0);
  }
  for (const std::string& path : intermediates(output)) EXPECT_FALSE(exists(path)) << path;
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"input.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Formats, VoiceChain,
                         ::testing::Values(ChainCase{48000, 1, "lufs", -23.0}, ChainCase{44100, 2, "lufs", -16.0},
                                           ChainCase{44100, 1, "lufs", -23.0}, ChainCase{48000, 2, "lufs", -23.0},
                                           ChainCase{48000, 1, "peak_db", -1.0}, ChainCase{48000, 2, "peak_db", -6.0}));

TEST(FilterRunPipeline, GivesTheSamplesOfTheWholeChainInOneProcess) {
  // The filter run split over two processes against one ffmpeg running the
  // whole chain on the same staged floats, byte for byte, at rates,
  // channel counts and settings that change the chain's formats and frames.
  struct Case {
    int rate;
    int channels;
    double floor_db, pre_gain_db, amount;
  };
  for (const Case k :
       {Case{48000, 1, -60.0, 0.0, 0.0}, Case{44100, 2, -48.5, 6.0, 0.5}, Case{22050, 1, -70.0, -3.0, 1.0}}) {
    SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.channels) + " channels");
    ScratchDir dir;
    SpeechRecipe recipe;
    recipe.frame_rate = k.rate;
    recipe.channels = k.channels;
    recipe.seconds = 3.0;
    const std::string speech = dir.file("speech.wav"), staged = dir.file("staged.wav");
    quorlen::testing::write_speech_wav(speech, recipe, dir.path());
    quorlen::run_process({"ffmpeg", "-y", "-i", speech, "-c:a", "pcm_f32le", staged});
    const std::string staged_bytes = quorlen::testing::read_file_bytes(staged);

    const auto stages = quorlen::voice_filter_stages(k.floor_db, k.pre_gain_db, k.amount, k.amount, k.amount);
    const std::string whole =
        quorlen::run_process({"ffmpeg", "-i", staged, "-af", stages.noise_reducer + "," + stages.rest, "-c:a",
                              "pcm_f32le", "-f", "f32le", "pipe:1"})
            .out;
    std::string split;
    quorlen::RunOptions options;
    options.write_input = quorlen::testing::input_from(staged_bytes);
    options.read_output = [&](const char* data, std::size_t size) { split.append(data, size); };
    quorlen::run_pipeline(quorlen::filter_run_commands(stages), options);
    EXPECT_GT(whole.size(), 2u * k.rate * k.channels * sizeof(float));
    EXPECT_TRUE(split == whole) << split.size() << " bytes against " << whole.size();
  }
}

// The speech regions the chain works with are those detected on the whole
// input after its channel step, its speech loudness that of those frames
// and its figures those of the whole input, for the modes taken frame by
// frame (where speech is detected, and for "keep" its loudness metered,
// while the file is decoded) and for one that levels the channels first;
// the input's figures are metered as it goes to the filter run. The input's
// two channels differ so that the mode matters.
TEST(VoiceChainSpeech, RegionsAreThoseOfTheWholeInputAfterTheChannelStep) {
  ScratchDir dir;
  SpeechRecipe recipe;
  recipe.channels = 2;
  recipe.seconds = 75.0;  // several of the detector's batches, settled while the file is decoded
  const std::string made = dir.file("made.wav");
  quorlen::testing::write_speech_wav(made, recipe, dir.path());
  DecodedAudio stereo = quorlen::decode_audio_file(made);
  ASSERT_EQ(stereo.sample_width, 2);
  // The right channel silent over the second half, and quieter before.
  const std::size_t n = stereo.frame_count();
  for (std::size_t f = 0; f < n; ++f) stereo.samples[2 * f + 1] = f < n / 2 ? stereo.samples[2 * f + 1] / 4 : 0;
  std::vector<int16_t> pcm(stereo.samples.begin(), stereo.samples.end());
  const std::string input = dir.file("input.wav");
  quorlen::testing::write_wav16(input, pcm, stereo.frame_rate, 2);

  std::vector<std::vector<quorlen::SpeechRegion>> seen;
  for (const char* mode : {"keep", "mono", "left", "right", "dual_mono"}) {
    SCOPED_TRACE(mode);
    quorlen::DeliveryOptions options;
    options.channels = mode;
    const quorlen::ProcessResult r =
        engine().process_voice(input, dir.file(std::string(mode) + ".wav"), 0.5, 0.5, 0.5, -23.0, "lufs", {}, options);
    DecodedAudio in = quorlen::decode_audio_file(input);
    quorlen::apply_channel_mode(in, mode);
    seen.push_back(expect_measures_of_whole_input(r, in));
  }
  EXPECT_NE(seen[2], seen[3]);  // left and right: the modes see different speech
}

// The file a job delivers is the same whether the filter output is held
// in a file without a name or in memory (where no directory takes such a
// file), at the delivered rate and resampled to it (in several pieces),
// in LUFS mode with and without the limiter acting and in peak mode; only
// the bext chunk's origination date and time may differ. Nothing is left
// in the directory given for the file.
TEST(VoiceChainStore, DeliversTheSameFileFromAFileAndFromMemory) {
  struct Case {
    int frame_rate, channels;
    double seconds;
    const char* mode;
    double target;
  };
  const Case cases[] = {{48000, 1, 8.0, "lufs", -23.0},
                        {48000, 2, 8.0, "peak_db", -1.0},
                        {44100, 2, 65.0, "lufs", -16.0},
                        {44100, 1, 8.0, "lufs", -11.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame_rate) + " Hz, " + std::to_string(c.channels) + " channels, " + c.mode + " " +
                 std::to_string(c.target));
    ScratchDir dir;
    SpeechRecipe recipe;
    recipe.frame_rate = c.frame_rate;
    recipe.channels = c.channels;
    recipe.seconds = c.seconds;
    const std::string input = dir.file("input.wav");
    quorlen::testing::write_speech_wav(input, recipe, dir.path());
    const std::string store = dir.file("store");
    ::mkdir(store.c_str(), 0755);
    std::string bytes[2];
    double gains[2];
    for (const int in_memory : {0, 1}) {
      quorlen::DeliveryOptions options;
      options.store_directories = {in_memory ? dir.file("missing") : store};
      const std::string output = dir.file(in_memory ? "memory.wav" : "file.wav");
      gains[in_memory] = engine().process_voice(input, output, 0.5, 0.5, 0.5, c.target, c.mode, {}, options).gain_db;
      bytes[in_memory] = quorlen::testing::read_file_bytes(output);
      const auto bext = quorlen::testing::find_chunk(bytes[in_memory], "bext");
      ASSERT_TRUE(bext.has_value());
      bytes[in_memory].replace(*bext + 8 + 320, 18, 18, '-');  // OriginationDate and OriginationTime
    }
    EXPECT_EQ(gains[0], gains[1]);
    ASSERT_EQ(bytes[0].size(), bytes[1].size());
    EXPECT_TRUE(bytes[0] == bytes[1]);
    EXPECT_TRUE(std::filesystem::is_empty(store));
  }
}

// The input is held at its source's width (8- and 16-bit sources as 16-bit
// integers, 24-bit ones packed in three bytes, 32-bit integer, float and
// lossy ones as 32-bit integers in a file read in place, its pages given
// back as the chain's passes go): at every width and for modes
// taken frame by frame and one that levels the channels first, the chain's
// speech, speech loudness, clipping count and input figures are those of
// the decoded 32-bit integers after the channel step; where the step picks
// one channel, an 8- or 16-bit input delivers the very samples of the same
// input written as 32-bit integers, and a 24-bit input does so in every
// mode. (There the detector reads the same values from both: the input is
// at the detection's rate, and no mean of channels is rounded at a width
// narrower than four bytes.)
TEST(VoiceChainWidths, EveryWidthGivesTheResultsOfTheDecodedIntegers) {
  ScratchDir dir;
  SpeechRecipe recipe;
  recipe.frame_rate = 16000;
  recipe.channels = 2;
  recipe.seconds = 20.0;
  const std::string made = dir.file("made.wav");
  quorlen::testing::write_speech_wav(made, recipe, dir.path());
  DecodedAudio stereo = quorlen::decode_audio_file(made);
  for (std::size_t f = 16000; f < 16012; ++f) stereo.samples[2 * f] = 32767;  // a clipped stretch
  const std::string source16 = dir.file("s16.wav");
  quorlen::write_wav(stereo, source16);

  using Storage = quorlen::CompactAudio::Storage;
  struct Source {
    const char* name;
    const char* codec;  // nullptr: the 16-bit file itself
    Storage held;       // how the chain holds its samples
  };
  for (const Source src : {Source{"u8", "pcm_u8", Storage::int16}, Source{"s16", nullptr, Storage::int16},
                           Source{"s24", "pcm_s24le", Storage::pcm24}, Source{"f32", "pcm_f32le", Storage::int32},
                           Source{"s32", "pcm_s32le", Storage::int32}, Source{"mp3", "libmp3lame", Storage::int32}}) {
    std::string input = source16;
    if (src.codec) {
      input = dir.file(std::string(src.name) + (std::string(src.name) == "mp3" ? ".mp3" : ".wav"));
      quorlen::run_process({"ffmpeg", "-v", "error", "-y", "-i", source16, "-c:a", src.codec, input});
    }
    {
      // As the chain holds it: 32-bit integers in a file in the output's
      // directory.
      quorlen::CompactAudio held;
      held.file_directories = quorlen::frame_store_directories(dir.file("out.wav"));
      quorlen::decode_audio_file_compact(input, held);
      ASSERT_EQ(held.storage(), src.held) << src.name;
      ASSERT_EQ(held.file != nullptr, src.held == Storage::int32) << src.name;
    }
    const DecodedAudio decoded = quorlen::decode_audio_file(input);
    const std::size_t clipped = quorlen::count_clipped_samples(decoded);
    for (const char* mode : {"keep", "mono", "left", "dual_mono"}) {
      SCOPED_TRACE(std::string(src.name) + ", " + mode);
      quorlen::DeliveryOptions options;
      options.channels = mode;
      options.source_name = "input.wav";
      const std::string output = dir.file("out.wav");
      const quorlen::ProcessResult r = engine().process_voice(input, output, 0.5, 0.5, 0.5, -23.0, "lufs", {}, options);
      DecodedAudio in = decoded;
      quorlen::apply_channel_mode(in, mode);
      expect_measures_of_whole_input(r, in, std::string(mode) == "keep" ? input : std::string());
      const bool warned = std::any_of(r.warnings.begin(), r.warnings.end(), [&](const std::string& w) {
        return w.find("клиппинг") != std::string::npos &&
               w.find(": " + std::to_string(clipped) + ")") != std::string::npos;
      });
      EXPECT_EQ(warned, clipped > 0);

      const bool packed = src.held == Storage::pcm24;
      if (!packed && (decoded.sample_width > 2 || std::string(mode) != "left")) continue;
      DecodedAudio wide = decoded;
      const int up = 32 - 8 * decoded.sample_width;
      for (int32_t& v : wide.samples) v = static_cast<int32_t>(static_cast<uint32_t>(v) << up);
      wide.sample_width = 4;
      const std::string wide_input = dir.file("wide.wav"), wide_output = dir.file("wide_out.wav");
      quorlen::write_wav(wide, wide_input);
      {
        quorlen::CompactAudio held;
        quorlen::decode_audio_file_compact(wide_input, held);
        ASSERT_EQ(held.storage(), Storage::int32);
      }
      const quorlen::ProcessResult w =
          engine().process_voice(wide_input, wide_output, 0.5, 0.5, 0.5, -23.0, "lufs", {}, options);
      EXPECT_EQ(w.speech_regions, r.speech_regions);
      EXPECT_EQ(w.measured_lufs, r.measured_lufs);
      EXPECT_EQ(w.gain_db, r.gain_db);
      EXPECT_TRUE(quorlen::decode_audio_file(wide_output).samples == quorlen::decode_audio_file(output).samples);
    }
  }
}

class VoiceChainFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    SpeechRecipe recipe;
    recipe.seconds = 4.0;
    quorlen::testing::write_speech_wav(input, recipe, dir.path());
    ::mkdir(bin.c_str(), 0755);
  }
  ScratchDir dir;
  std::string input = dir.file("input.wav");
  std::string output = dir.file("out.wav");
  std::string bin = dir.file("bin");
};

TEST_F(VoiceChainFailure, FilterRunFailureRemovesEveryIntermediateFile) {
  write_script(bin + "/ffmpeg", "exit 1");
  const quorlen::testing::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
  try {
    engine().process_voice(input, output);
    FAIL() << "no error raised";
  } catch (const quorlen::ProcessError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("ffmpeg"), std::string::npos) << message;
    EXPECT_NE(message.find("exit status 1"), std::string::npos) << message;
  }
  for (const std::string& p : intermediates(output)) EXPECT_FALSE(exists(p)) << p;
  EXPECT_FALSE(exists(output));
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"bin", "input.wav"}));
}

TEST_F(VoiceChainFailure, OutputWriteFailureRemovesEveryIntermediateFile) {
  // The output path is taken by a directory: the final write fails after
  // the filter run has left its files.
  ::mkdir(output.c_str(), 0755);
  EXPECT_THROW(engine().process_voice(input, output, 0.2, 0.2, 0.2, -23.0, "peak_db"), quorlen::AudioFileError);
  for (const std::string& p : intermediates(output)) EXPECT_FALSE(exists(p)) << p;
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"bin", "input.wav", "out.wav"}));
  EXPECT_TRUE(std::filesystem::is_empty(output));
}

TEST_F(VoiceChainFailure, CancelledWhileTheFileIsWrittenLeavesNoFile) {
  // The job is cancelled as the delivery starts: the delivered file, already
  // begun, goes with the report measured beside it.
  quorlen::JobContext job;
  const quorlen::JobScope scope(job);
  EXPECT_THROW(engine().process_voice(input, output, 0.2, 0.2, 0.2, -23.0, "lufs",
                                      [&](const std::string& stage) {
                                        if (stage == "True-peak safe лимитер…") job.cancel();
                                      }),
               quorlen::OperationCancelled);
  for (const std::string& p : intermediates(output)) EXPECT_FALSE(exists(p)) << p;
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"bin", "input.wav"}));
}

TEST_F(VoiceChainFailure, MissingFfmpegGivesTheSystemError) {
  const quorlen::testing::ScopedEnv path("PATH", bin);
  try {
    engine().process_voice(input, output);
    FAIL() << "no error raised";
  } catch (const quorlen::ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"bin", "input.wav"}));
}

TEST_F(VoiceChainFailure, UndecodableInputWritesNothing) {
  const std::string junk = dir.file("junk.wav");
  {
    std::ofstream out(junk, std::ios::binary);
    out << "this is not audio at all, just some text in a file named like a WAV";
  }
  std::vector<std::string> stages;
  EXPECT_THROW(engine().process_voice(junk, output, 0, 0, 0, -23.0, "lufs",
                                      [&](const std::string& s) { stages.push_back(s); }),
               quorlen::AudioFileError);
  EXPECT_EQ(stages, std::vector<std::string>{"Загрузка аудио…"});
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"bin", "input.wav", "junk.wav"}));
}

TEST(VoiceChainSilence, DigitalSilenceStaysSilentAndMeasuresMinusInfinity) {
  ScratchDir dir;
  const std::string input = dir.file("silence.wav");
  const std::string output = dir.file("out.wav");
  DecodedAudio silence;
  silence.frame_rate = 48000;
  silence.sample_width = 2;
  silence.channels = 1;
  silence.samples.assign(48000 * 2, 0);
  quorlen::write_wav(silence, input);
  for (const char* mode : {"lufs", "peak_db"}) {
    SCOPED_TRACE(mode);
    quorlen::ProcessResult r = engine().process_voice(input, output, 0, 0, 0, -23.0, mode);
    EXPECT_TRUE(std::isinf(r.measured_lufs) && r.measured_lufs < 0);
    // No speech: the level is kept, or in peak mode the gain capped.
    if (std::string(mode) == "lufs")
      EXPECT_EQ(r.gain_db, 0.0);
    else
      EXPECT_DOUBLE_EQ(r.gain_db, 40.0);
    EXPECT_EQ(r.warnings.size(), 1u);
    DecodedAudio out = quorlen::decode_audio_file(output);
    EXPECT_TRUE(std::isinf(quorlen::peak_dbfs(out)));
    EXPECT_NEAR(static_cast<double>(out.frame_count()), 96000.0, 48.0);
  }
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"out.wav", "silence.wav"}));
}

TEST(DynaudnormFile, LevelsAFileWithFfmpegDefaults) {
  ScratchDir dir;
  SpeechRecipe recipe;
  recipe.seconds = 3.0;
  const std::string input = dir.file("in.wav");
  quorlen::testing::write_speech_wav(input, recipe, dir.path());
  const std::string output = dir.file("levelled.wav");
  EXPECT_EQ(Quorlen::apply_dynaudnorm(input, output, 50), output);
  DecodedAudio out = quorlen::decode_audio_file(output);
  EXPECT_EQ(out.frame_rate, 48000);
  EXPECT_NEAR(static_cast<double>(out.frame_count()), 3.0 * 48000, 48.0);
  EXPECT_THROW(Quorlen::apply_dynaudnorm(dir.file("missing.wav"), dir.file("x.wav"), 50), quorlen::ProcessError);
}

}  // namespace
