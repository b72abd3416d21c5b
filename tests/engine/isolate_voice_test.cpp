// Quorlen::isolate_voice with the small fixture model installed in a test
// resource directory: stage texts, level, format, channels, rates,
// determinism, and the errors a user can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/resample.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/libtorch.h"
#include "engine/quorlen.h"
#include "engine/separation/apply.h"
#include "engine/separation/htdemucs_model.h"
#include "engine/separation/weight_file.h"
#include "separation_test_support.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace quorlen::separation {
namespace {

using testing::htdemucs_fixture;
using testing::read_file_bytes;
using testing::read_wav16;
using testing::read_wav_pcm;
using testing::WavInfo;

const std::vector<std::string> STAGES_3S = {
    "Загрузка модели…",
    "Разделение источников…",
    // one per segment of the 3 s mix: (132300 + 22050 - 11025) samples in strides of 38036
    "Разделение источников…",
    "Разделение источников…",
    "Разделение источников…",
    "Разделение источников…",
    "Сохранение результата…",
};

// A scratch directory that is a resource directory: the speech model of the
// source tree and, unless `weights_name` is empty, the tiny separation model
// under that name.
class ResourceDir : public quorlen::testing::ScratchDir {
 public:
  explicit ResourceDir(const std::string& weights_name) { quorlen::testing::make_resource_dir(path(), weights_name); }
};

DecodedAudio pcm16(const torch::Tensor& wave, int rate) {
  DecodedAudio a;
  a.frame_rate = rate;
  a.sample_width = 2;
  a.channels = static_cast<int>(wave.size(0));
  torch::Tensor ints = (wave.t() * 32768.0).round().clamp(-32768, 32767).to(torch::kInt).contiguous();
  a.samples.assign(ints.data_ptr<int32_t>(), ints.data_ptr<int32_t>() + ints.numel());
  return a;
}

class IsolateVoice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    resources_ = new ResourceDir("htdemucs.th");
    engine_ = new Quorlen(0.5, 16000, resources_->path());
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete resources_;
  }
  static std::string run(const std::string& input, const std::string& output, std::vector<std::string>* stages) {
    StageCallback cb;
    if (stages) cb = [stages](const std::string& s) { stages->push_back(s); };
    return engine_->isolate_voice(input, output, cb);
  }
  static ResourceDir* resources_;
  static Quorlen* engine_;
};
ResourceDir* IsolateVoice::resources_ = nullptr;
Quorlen* IsolateVoice::engine_ = nullptr;

TEST_F(IsolateVoice, StereoMixGivesTheVocalAtTheRecordingsLevelDeterministically) {
  const std::string input = htdemucs_fixture("mix_3s.wav");
  const std::string out1 = resources_->file("a.wav"), out2 = resources_->file("b.wav");
  std::vector<std::string> stages;
  EXPECT_EQ(run(input, out1, &stages), out1);
  EXPECT_EQ(stages, STAGES_3S);

  WavInfo info;
  torch::Tensor got = read_wav_pcm(out1, &info);
  EXPECT_EQ(info.format, 1);
  EXPECT_EQ(info.bits, 24);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.rate, 44100);
  EXPECT_EQ(info.frames, 132300);

  // The same numbers as the runner on its own, brought back to the input's level.
  const HtdemucsModel model(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  torch::Tensor mix = read_wav16(input);
  auto [mean, scale] = normalisation_of(mix);
  ApplyOptions options;
  options.shift_offset = 11025;
  options.sources = {3};
  torch::Tensor expected = apply_htdemucs(model, (mix - mean) / scale, options)[0] * scale + mean;
  ASSERT_LT(expected.abs().max().item<double>(), 1.0);  // no peak fitting for this input
  EXPECT_LT((got - expected).abs().max().item<double>(), 1.0 / (1 << 23));
  // On the recording's scale, not the normalised one (std about 1).
  const double level = got.std().item<double>();
  EXPECT_GT(level, 0.005);
  EXPECT_LT(level, 0.5);

  // Without a callback: nothing is reported and the file is byte for byte the same.
  run(input, out2, nullptr);
  EXPECT_EQ(read_file_bytes(out1), read_file_bytes(out2));
}

TEST_F(IsolateVoice, MonoAndMultichannelInputsGiveStereo) {
  const torch::Tensor mix = read_wav16(htdemucs_fixture("mix_3s.wav")).slice(1, 0, 44100);
  struct Case {
    const char* name;
    torch::Tensor wave;
  };
  const std::vector<Case> cases = {
      {"mono", mix.mean(0, true)},
      {"four channels", torch::cat({mix, mix.flip(0) * 0.5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = resources_->file(std::string(c.name) + ".wav");
    const std::string out = resources_->file(std::string(c.name) + "_isolated.wav");
    write_wav(pcm16(c.wave, 44100), in);
    run(in, out, nullptr);
    WavInfo info;
    torch::Tensor got = read_wav_pcm(out, &info);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.rate, 44100);
    EXPECT_EQ(info.frames, 44100);
    EXPECT_GT(got.abs().max().item<double>(), 0.0);
  }
  // No scratch file of the downmix is left beside the output.
  for (const auto& e : fs::directory_iterator(resources_->path())) {
    EXPECT_EQ(e.path().string().find(".stereo"), std::string::npos) << e.path();
  }
}

TEST_F(IsolateVoice, OtherRatesAreSeparatedAtTheModelsRateAndSavedAtTheirOwn) {
  const torch::Tensor mix = read_wav16(htdemucs_fixture("mix_3s.wav"));
  DecodedAudio at48 = resample(pcm16(mix, 44100), 48000);
  at48.samples.resize(48000 * 2 * 2);  // two seconds
  const std::string in = resources_->file("rate48.wav"), out = resources_->file("rate48_isolated.wav");
  write_wav(at48, in);
  run(in, out, nullptr);
  WavInfo info;
  torch::Tensor got = read_wav_pcm(out, &info);
  EXPECT_EQ(info.rate, 48000);
  EXPECT_EQ(info.frames, 96000);

  // Same content as separating the 44.1 kHz original: compare the level of
  // the two vocals over the same two seconds.
  const std::string ref_out = resources_->file("rate441_isolated.wav");
  const std::string ref_in = resources_->file("rate441.wav");
  write_wav(pcm16(mix.slice(1, 0, 88200), 44100), ref_in);
  run(ref_in, ref_out, nullptr);
  torch::Tensor ref = read_wav_pcm(ref_out);
  const double ratio = got.std().item<double>() / ref.std().item<double>();
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1);
}

// Decoding, resampling and saving block by block give what the same steps
// give on the whole recording at once: at 48 kHz, the whole decoding
// resampled to the model's rate, separated, and the vocal resampled back
// whole (through 32-bit integers with headroom, as the saving does).
TEST_F(IsolateVoice, BlockByBlockResamplingEqualsTheWholeRecordings) {
  const torch::Tensor mix = read_wav16(htdemucs_fixture("mix_9s.wav"));
  const DecodedAudio at48 = resample(pcm16(mix, 44100), 48000);
  const std::string in = resources_->file("blocks48.wav"), out = resources_->file("blocks48_isolated.wav");
  write_wav(at48, in);
  run(in, out, nullptr);
  WavInfo info;
  const torch::Tensor got = read_wav_pcm(out, &info);
  const auto frames = static_cast<int64_t>(at48.frame_count());
  ASSERT_EQ(info.frames, frames);

  const DecodedAudio at441 = resample(at48, 44100);
  torch::Tensor wave =
      torch::from_blob(const_cast<int32_t*>(at441.samples.data()), {static_cast<int64_t>(at441.frame_count()), 2},
                       torch::TensorOptions().dtype(torch::kInt))
          .to(torch::kFloat)
          .t()
          .contiguous() /
      32768.0;
  const auto [mean, scale] = normalisation_of(wave);
  const HtdemucsModel model(load_htdemucs_package(htdemucs_fixture("tiny.th")));
  ApplyOptions options;
  options.shift_offset = default_shift_offset(44100);
  options.sources = {3};
  const torch::Tensor vocal = apply_htdemucs(model, (wave - mean) / scale, options)[0] * scale + mean;
  const double headroom = 2.0 * std::max(1.0, vocal.abs().max().item<double>());
  const double int_scale = 2147483648.0 / headroom;
  DecodedAudio ints;
  ints.frame_rate = 44100;
  ints.sample_width = 4;
  ints.channels = 2;
  const torch::Tensor rounded = (vocal.t() * int_scale).round().to(torch::kInt).contiguous();
  ints.samples.assign(rounded.data_ptr<int32_t>(), rounded.data_ptr<int32_t>() + rounded.numel());
  const DecodedAudio back = resample(ints, 48000);
  ASSERT_GE(static_cast<int64_t>(back.frame_count()), frames);
  const torch::Tensor expected = torch::from_blob(const_cast<int32_t*>(back.samples.data()), {frames, 2},
                                                  torch::TensorOptions().dtype(torch::kInt))
                                     .to(torch::kFloat)
                                     .t() /
                                 int_scale;
  ASSERT_LT(expected.abs().max().item<double>(), 1.0);  // no peak fitting for this input
  EXPECT_LE((got - expected).abs().max().item<double>(), 1.0 / (1 << 23));
}

TEST_F(IsolateVoice, SilenceStaysSilent) {
  const std::string in = resources_->file("silence.wav"), out = resources_->file("silence_isolated.wav");
  write_wav(pcm16(torch::zeros({2, 30000}), 44100), in);
  run(in, out, nullptr);
  torch::Tensor got = read_wav_pcm(out);
  EXPECT_EQ(got.size(1), 30000);
  EXPECT_LT(got.abs().max().item<double>(), 1e-6);
}

TEST_F(IsolateVoice, BadInputFailsWithoutWritingTheOutput) {
  const std::string in = resources_->file("noise.wav"), out = resources_->file("noise_isolated.wav");
  {
    std::ofstream f(in, std::ios::binary);
    f << "this is not audio, only text that claims to be a WAV file";
  }
  EXPECT_ANY_THROW(run(in, out, nullptr));
  EXPECT_FALSE(fs::exists(out));
}

TEST(IsolateVoiceWeights, MissingWeightsSayWhereToPutThemAndTheOfficialNameIsFound) {
  {
    ResourceDir none("");
    Quorlen engine(0.5, 16000, none.path());
    std::vector<std::string> stages;
    try {
      engine.isolate_voice(htdemucs_fixture("mix_3s.wav"), none.file("out.wav"),
                           [&](const std::string& s) { stages.push_back(s); });
      ADD_FAILURE() << "no error without weights";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find((fs::path(none.path()) / "models" / "htdemucs").string()), std::string::npos) << what;
      EXPECT_NE(what.find("955717e8-8726e21a.th"), std::string::npos) << what;
    }
    EXPECT_EQ(stages, std::vector<std::string>{"Загрузка модели…"});
    EXPECT_FALSE(fs::exists(none.file("out.wav")));
  }
  {
    ResourceDir official("955717e8-8726e21a.th");
    Quorlen engine(0.5, 16000, official.path());
    const std::string in = official.file("short.wav");
    write_wav(pcm16(torch::rand({2, 20000}) - 0.5, 44100), in);
    engine.isolate_voice(in, official.file("out.wav"));
    EXPECT_TRUE(fs::exists(official.file("out.wav")));
  }
}

TEST(Wav24, LoudVocalsAreScaledToFitNotClipped) {
  std::vector<float> samples = {0.5f, -3.0f, 1.5f, 0.0f};
  const double factor = fit_to_full_scale(samples);
  EXPECT_NEAR(factor, 0.33333329359690, 1e-12);  // the largest 24-bit value over the peak of 3
  std::vector<float> quiet = {0.5f, -0.25f};
  EXPECT_EQ(fit_to_full_scale(quiet), 1.0);
  EXPECT_EQ(quiet[0], 0.5f);

  const quorlen::testing::ScratchDir dir;
  const std::string path = dir.file("loud.wav");
  write_wav24(path, samples, 2, 48000);
  WavInfo info;
  torch::Tensor got = read_wav_pcm(path, &info);
  EXPECT_EQ(info.bits, 24);
  EXPECT_EQ(info.rate, 48000);
  EXPECT_EQ(info.frames, 2);
  // Proportions kept: -3 becomes the (negative) peak, 1.5 half of it.
  EXPECT_NEAR(got[1][0].item<double>(), -8388607.0 / 8388608.0, 1.0 / (1 << 23));
  EXPECT_NEAR(got[0][1].item<double>(), 0.5 * 8388607.0 / 8388608.0, 1.0 / (1 << 23));
  EXPECT_NEAR(got[0][0].item<double>() / got[0][1].item<double>(), 1.0 / 3.0, 1e-6);
  EXPECT_THROW(write_wav24("/nonexistent-dir/x.wav", samples, 2, 48000), std::runtime_error);
}

}  // namespace
}  // namespace quorlen::separation
