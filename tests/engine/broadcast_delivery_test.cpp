// The delivered file as a broadcast QC engineer measures it (libebur128 on
// the file: true peak 4x oversampled, integrated loudness), on short
// synthesised recordings with the real ffmpeg and the real speech model:
// true-peak ceiling, loudness on target after limiting, no clipping,
// alignment with the input, resolution, and the job's warnings.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/audio/resample.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/process_runner.h"
#include "engine/chains/filter_text.h"
#include "engine/quorlen.h"
#include "support/files.h"
#include "support/resources.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"

namespace {

using quorlen::DecodedAudio;
using quorlen::FloatAudio;
using quorlen::Quorlen;
using quorlen::testing::ScratchDir;
using quorlen::testing::SpeechRecipe;

const Quorlen& engine() { return quorlen::testing::source_tree_engine(); }

FloatAudio read_float(const std::string& path) {
  FloatAudio a;
  quorlen::decode_audio_file_float(path, a);
  return a;
}

// A synthesised speech recording (speech_fixture.h) as floats; nothing is
// left in `dir`.
FloatAudio speech_floats(const ScratchDir& dir, double seconds, int rate = 48000, int channels = 1) {
  SpeechRecipe voice;
  voice.seconds = seconds;
  voice.frame_rate = rate;
  voice.channels = channels;
  const std::string speech = dir.file("speech.wav");
  quorlen::testing::write_speech_wav(speech, voice, dir.path());
  FloatAudio a = read_float(speech);
  std::filesystem::remove(speech);
  return a;
}

// Writes float audio as 24-bit PCM (no clipping: the fixtures stay under
// full scale).
void write_pcm24(const FloatAudio& a, const std::string& path) {
  std::vector<int32_t> ints(a.samples.size());
  for (std::size_t i = 0; i < ints.size(); ++i)
    ints[i] = static_cast<int32_t>(std::lround(std::clamp(a.samples[i], -1.0f, 0.99999988f) * 8388608.0));
  quorlen::WavWriter w(path, quorlen::WavEncoding::pcm24, a.channels, a.frame_rate, a.frame_count());
  w.write(ints.data(), a.frame_count());
  w.finish();
}

// QC readings of a file: true peak (dBTP, largest channel), integrated
// loudness of the whole programme and of the frames under `regions` (LUFS).
struct Qc {
  double true_peak_dbtp;
  double programme_lufs;
  double speech_lufs;
};

Qc measure(const FloatAudio& a, const std::vector<quorlen::SpeechRegion>& regions) {
  const unsigned c = static_cast<unsigned>(a.channels);
  ebur128_state* whole =
      ebur128_init(c, static_cast<unsigned long>(a.frame_rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(whole, a.samples.data(), a.frame_count());
  Qc qc{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (unsigned k = 0; k < c; ++k) {
    double tp = 0;
    ebur128_true_peak(whole, k, &tp);
    qc.true_peak_dbtp = std::max(qc.true_peak_dbtp, 20 * std::log10(tp));
  }
  ebur128_loudness_global(whole, &qc.programme_lufs);
  ebur128_destroy(&whole);
  const auto mask = Quorlen::_regions_to_mask(regions, a.frame_count(), a.frame_rate);
  std::vector<float> speech;
  for (std::size_t i = 0; i < a.frame_count(); ++i)
    if (mask[i]) speech.insert(speech.end(), a.samples.begin() + i * c, a.samples.begin() + (i + 1) * c);
  ebur128_state* st = ebur128_init(c, static_cast<unsigned long>(a.frame_rate), EBUR128_MODE_I);
  ebur128_add_frames_float(st, speech.data(), speech.size() / c);
  ebur128_loudness_global(st, &qc.speech_lufs);
  ebur128_destroy(&st);
  return qc;
}

// Samples in runs of three or more equal values above -12 dBFS, per channel.
std::size_t flat_topped(const FloatAudio& a) {
  const float level = static_cast<float>(std::pow(10.0, -12.0 / 20));
  const std::size_t c = static_cast<std::size_t>(a.channels);
  std::size_t count = 0;
  for (std::size_t k = 0; k < c; ++k) {
    std::size_t run = 1;
    for (std::size_t i = 1; i <= a.frame_count(); ++i) {
      const bool same = i < a.frame_count() && a.samples[i * c + k] == a.samples[(i - 1) * c + k] &&
                        std::fabs(a.samples[i * c + k]) > level;
      if (same) {
        ++run;
      } else {
        if (run >= 3) count += run;
        run = 1;
      }
    }
  }
  return count;
}

// --- materials ---------------------------------------------------------

enum class Material { sibilant_bursts, high_band_tone, rate_44100_stereo, music_bed };

const char* name_of(Material m) {
  switch (m) {
    case Material::sibilant_bursts:
      return "sibilant_bursts";
    case Material::high_band_tone:
      return "high_band_tone";
    case Material::rate_44100_stereo:
      return "rate_44100_stereo";
    default:
      return "music_bed";
  }
}

// Speech, with what makes each material hard for a sample-peak limiter:
// bright noise bursts (sibilants), a 10-14 kHz sweep, a 44.1 kHz stereo
// take (resampled after limiting), or a loud chord under the speech.
std::string make_material(Material m, const ScratchDir& dir) {
  const bool other_rate = m == Material::rate_44100_stereo;
  FloatAudio a = speech_floats(dir, 8.0, other_rate ? 44100 : 48000, other_rate ? 2 : 1);
  const double rate = a.frame_rate;
  const std::size_t c = static_cast<std::size_t>(a.channels);
  std::mt19937 rng(11);
  std::normal_distribution<double> white(0.0, 1.0);
  double previous = 0.0;
  for (std::size_t i = 0; i < a.frame_count(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double add = 0.0;
    if (m == Material::sibilant_bursts || m == Material::rate_44100_stereo) {
      // 50 ms of differentiated noise every 0.7 s: energy near the top band.
      const double w = white(rng);
      if (std::fmod(t, 0.7) < 0.05) add = 0.1 * (w - previous);
      previous = w;
    } else if (m == Material::high_band_tone) {
      const double f = 10000 + 4000 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.25 * t));
      add = 0.25 * std::sin(2 * std::numbers::pi * f * t);
    } else {
      for (const double f : {110.0, 164.8, 220.0, 277.2, 329.6, 2637.0})
        add += 0.07 * std::sin(2 * std::numbers::pi * f * t + f);
    }
    for (std::size_t k = 0; k < c; ++k) a.samples[i * c + k] = static_cast<float>(a.samples[i * c + k] + add);
  }
  std::string path = dir.file(std::string(name_of(m)) + ".wav");
  write_pcm24(a, path);
  return path;
}

struct DeliveryCase {
  Material material;
  const char* mode;
  double target;
};

std::string case_name(const ::testing::TestParamInfo<DeliveryCase>& info) {
  const DeliveryCase& c = info.param;
  std::string t = std::to_string(static_cast<int>(-c.target));
  return std::string(name_of(c.material)) + "_" + c.mode + "_minus" + t;
}

class BroadcastDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(BroadcastDelivery, TruePeakUnderTheCeilingLoudnessOnTargetNoClipping) {
  const DeliveryCase c = GetParam();
  ScratchDir dir;
  const std::string input = make_material(c.material, dir);
  const std::string output = dir.file("out.wav");
  const bool peak = std::string(c.mode) == "peak_db";
  const quorlen::ProcessResult r = engine().process_voice(input, output, 0.5, 0.5, 0.5, c.target, c.mode);

  const FloatAudio in = read_float(input);
  const FloatAudio out = read_float(output);
  EXPECT_EQ(out.frame_rate, 48000);
  EXPECT_EQ(out.channels, in.channels);
  EXPECT_NEAR(static_cast<double>(out.frame_count()), 384000.0, 1.0);  // the input's 8 s at 48 kHz
  const std::string bytes = quorlen::testing::read_file_bytes(output);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[34]), 24);  // bits per sample

  const Qc qc = measure(out, engine()._detect_speech(quorlen::decode_audio_file(input)));
  const double ceiling = peak ? c.target : -2.0;
  EXPECT_LE(qc.true_peak_dbtp, ceiling);
  if (peak)
    EXPECT_GE(qc.true_peak_dbtp, ceiling - 0.2);  // the ceiling is the target
  else
    EXPECT_NEAR(qc.speech_lufs, c.target, 0.2);
  EXPECT_EQ(flat_topped(out), 0u);
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
}

INSTANTIATE_TEST_SUITE_P(MaterialsAndTargets, BroadcastDelivery, ::testing::ValuesIn([] {
                           std::vector<DeliveryCase> cases;
                           for (Material m : {Material::sibilant_bursts, Material::high_band_tone,
                                              Material::rate_44100_stereo, Material::music_bed})
                             for (const auto& [mode, target] : std::vector<std::pair<const char*, double>>{
                                      {"lufs", -23.0}, {"lufs", -16.0}, {"lufs", -14.0}, {"peak_db", -1.0}})
                               cases.push_back({m, mode, target});
                           return cases;
                         }()),
                         case_name);

}  // namespace

namespace {

// Lag (frames) at which `b` best matches `a` within +-`reach`, by
// cross-correlation of channel 0 over [from, to) of `a`.
long best_lag(const FloatAudio& a, const FloatAudio& b, std::size_t from, std::size_t to, long reach) {
  const std::size_t ca = static_cast<std::size_t>(a.channels), cb = static_cast<std::size_t>(b.channels);
  long best = 0;
  double best_sum = -HUGE_VAL;
  for (long lag = -reach; lag <= reach; ++lag) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j >= 0 && static_cast<std::size_t>(j) < b.frame_count()) sum += a.samples[i * ca] * b.samples[j * cb];
    }
    if (sum > best_sum) {
      best_sum = sum;
      best = lag;
    }
  }
  return best;
}

TEST(FilterRunDelay, NoiseReducerDelayPerRateIsWhatFfmpegDoes) {
  // The whole filter chain on noise, at every common rate: its output
  // matches its input best at the delay the chain compensates.
  ScratchDir dir;
  for (const int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000}) {
    SCOPED_TRACE(rate);
    FloatAudio noise;
    noise.frame_rate = rate;
    std::mt19937 rng(static_cast<unsigned>(rate));
    std::normal_distribution<float> white(0.0f, 0.1f);
    for (int i = 0; i < rate; ++i) noise.samples.push_back(white(rng));
    const std::string in = dir.file("noise.wav"), out = dir.file("filtered.wav");
    write_pcm24(noise, in);
    quorlen::run_process({"ffmpeg", "-y", "-i", in, "-af", quorlen::voice_filter_chain(-60.0, 0.0, 0.0, 0.0, 0.0),
                          "-c:a", "pcm_f32le", out});
    const FloatAudio filtered = read_float(out);
    const long delay = quorlen::noise_reducer_delay_frames(rate);
    EXPECT_EQ(best_lag(noise, filtered, rate / 4, rate / 2, rate / 10), delay);
  }
}

TEST(FilterRunLength, RecordingThatEndsInsideALevellerFrameIsDelivered) {
  // Lengths whose filter input ends a few hundred frames into a leveller
  // frame, where FFmpeg's chain of afftdn, deesser and dynaudnorm crashes
  // unless the input is padded to a whole frame.
  struct Case {
    int rate;
    double comp;
  };
  for (const Case k : {Case{96000, 0.0}, Case{48000, 0.0}, Case{96000, 0.5}}) {
    SCOPED_TRACE(std::to_string(k.rate) + " Hz, compression " + std::to_string(k.comp));
    ScratchDir dir;
    FloatAudio a = speech_floats(dir, 6.0, k.rate);
    const std::size_t frame = static_cast<std::size_t>(quorlen::leveller_frame_frames(k.rate, k.comp * 100.0));
    const std::size_t delay = static_cast<std::size_t>(quorlen::noise_reducer_delay_frames(k.rate));
    const std::size_t frames = 5 * frame - delay + 300;
    ASSERT_LE(frames, a.frame_count());
    a.samples.resize(frames);
    const std::string input = dir.file("in.wav"), output = dir.file("out.wav");
    write_pcm24(a, input);
    engine().process_voice(input, output, 0.0, k.comp, 0.0, -23.0, "lufs");
    EXPECT_EQ(read_float(output).frame_count(), frames * 48000 / static_cast<std::size_t>(k.rate));
  }
}

TEST(DeliveryLayout, MultichannelFileStatesItsLoudspeakers) {
  // A 5.1 recording (voice in the centre, a little of it elsewhere): the
  // delivered file names its layout, as the engine measured it (channel 4
  // the LFE), so readers and QC do not see an unknown one.
  ScratchDir dir;
  const FloatAudio voice = speech_floats(dir, 4.0);
  FloatAudio surround;
  surround.frame_rate = 48000;
  surround.channels = 6;
  for (const float v : voice.samples)
    for (const float gain : {0.1f, 0.1f, 1.0f, 0.05f, 0.05f, 0.05f}) surround.samples.push_back(v * gain);
  const std::string input = dir.file("surround.wav"), output = dir.file("out.wav");
  write_pcm24(surround, input);
  engine().process_voice(input, output, 0.0, 0.0, 0.0, -23.0, "lufs");
  const std::string probe = quorlen::run_process({"ffprobe", "-v", "error", "-show_entries",
                                                  "stream=channels,channel_layout,sample_rate,bits_per_raw_sample",
                                                  "-of", "default=nw=1", output})
                                .out;
  EXPECT_NE(probe.find("channels=6"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channel_layout=5.1\n"), std::string::npos) << probe;
  EXPECT_EQ(read_float(output).frame_count(), surround.frame_count());
}

// Speech with a click at a known frame in a pause, at `rate`.
struct ClickTake {
  std::string path;
  std::size_t click;
};

ClickTake click_take(const ScratchDir& dir, int rate, int channels) {
  FloatAudio a = speech_floats(dir, 6.0, rate, channels);
  // The first pause lasts at least 0.5 s: a sharp transient at 0.3 s.
  const std::size_t click = static_cast<std::size_t>(rate * 3 / 10) + 7;
  for (int k = 0; k < channels; ++k) {
    a.samples[click * channels + k] = 0.7f;
    a.samples[(click + 1) * channels + k] = -0.5f;
  }
  ClickTake t{dir.file("click.wav"), click};
  write_pcm24(a, t.path);
  return t;
}

// Frame of the largest magnitude of channel 0 within +-`span` of `around`.
std::size_t loudest_frame(const FloatAudio& a, std::size_t around, std::size_t span) {
  const std::size_t c = static_cast<std::size_t>(a.channels);
  std::size_t at = around - span;
  for (std::size_t i = around - span; i < around + span; ++i)
    if (std::fabs(a.samples[i * c]) > std::fabs(a.samples[at * c])) at = i;
  return at;
}

TEST(DeliveryAlignment, TransientStaysAtItsFrameAtEveryInputRate) {
  for (const int rate : {48000, 44100, 16000}) {
    SCOPED_TRACE(rate);
    ScratchDir dir;
    const ClickTake take = click_take(dir, rate, rate == 44100 ? 2 : 1);
    const FloatAudio in = read_float(take.path);
    const FloatAudio at48 = in.frame_rate == 48000 ? in : quorlen::resample(in, 48000);
    // The reference for the cross-correlation passes the chain's 80 Hz
    // high-pass too: its phase lead alone moves the correlation peak of
    // speech a frame early, with no delay in it.
    const std::string high_passed = dir.file("reference.wav");
    quorlen::run_process({"ffmpeg", "-y", "-i", take.path, "-af", "highpass=f=80", "-c:a", "pcm_f32le", high_passed});
    const FloatAudio reference = quorlen::resample(read_float(high_passed), 48000);
    // Where the transient lies at 48 kHz.
    const std::size_t want = loudest_frame(at48, take.click * 48000 / static_cast<std::size_t>(rate), 8);
    struct Amounts {
      double nr, comp, eq;
    };
    for (const Amounts m : {Amounts{0.3, 0.3, 0.3}, Amounts{0.6, 0.6, 0.0}}) {
      SCOPED_TRACE(m.eq);
      const std::string output = dir.file("out.wav");
      engine().process_voice(take.path, output, m.nr, m.comp, m.eq, -23.0, "lufs");
      const FloatAudio out = read_float(output);
      ASSERT_EQ(out.frame_count(), at48.frame_count());
      EXPECT_EQ(loudest_frame(out, want, 4800), want);
      // Without the equaliser's phase either, the whole recording lines up:
      // cross-correlation lag 0.
      if (m.eq == 0.0) {
        EXPECT_EQ(best_lag(reference, out, 48000, 4 * 48000, 2400), 0);
      }
    }
  }
}

TEST(DeliveryAlignment, RecordingThatEndsInSpeechKeepsItsLastFiftyMilliseconds) {
  ScratchDir dir;
  // Cut where a phrase is loud, so that the recording stops mid-word.
  FloatAudio a = speech_floats(dir, 4.0);
  std::size_t end = a.frame_count() - 1;
  while (end > 48000 && std::fabs(a.samples[end]) < 0.05f) --end;
  a.samples.resize(end + 1);
  const std::string input = dir.file("ends_in_speech.wav");
  write_pcm24(a, input);
  const std::string output = dir.file("out.wav");
  engine().process_voice(input, output, 0.3, 0.3, 0.3, -23.0, "lufs");
  const FloatAudio out = read_float(output);
  ASSERT_EQ(out.frame_count(), a.frame_count());
  // The last 50 ms of the output are the last 50 ms of the input: strongly
  // correlated at lag 0, and as loud within a few dB.
  const std::size_t n = a.frame_count(), tail = 2400;
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = n - tail; i < n; ++i) {
    xy += a.samples[i] * out.samples[i];
    xx += a.samples[i] * a.samples[i];
    yy += out.samples[i] * out.samples[i];
  }
  EXPECT_GT(xy / std::sqrt(xx * yy), 0.7);
  EXPECT_GT(yy, xx * 0.1);
}

TEST(DeliveryResolution, TwentyFourBitInputKeepsFarMoreThanSixteenBits) {
  ScratchDir dir;
  FloatAudio a = speech_floats(dir, 8.0);
  std::mt19937 rng(5);
  std::normal_distribution<float> fine(0.0f, 2e-5f);  // detail below the 16-bit step
  for (float& v : a.samples) v = v * 0.9f + fine(rng);
  const std::string input = dir.file("take24.wav");
  write_pcm24(a, input);
  const std::string output = dir.file("out.wav");
  engine().process_voice(input, output, 0.2, 0.2, 0.2, -23.0, "lufs");
  const DecodedAudio out = quorlen::decode_audio_file(output);
  const std::set<int32_t> distinct(out.samples.begin(), out.samples.end());
  EXPECT_GT(distinct.size(), std::size_t(4) << 16);
}

}  // namespace

namespace {

// A chord with no speech in it, or low room tone, `seconds` long at 48 kHz.
std::string no_speech_take(const ScratchDir& dir, bool music, double seconds = 6.0) {
  FloatAudio a;
  a.frame_rate = 48000;
  std::mt19937 rng(3);
  std::normal_distribution<float> hiss(0.0f, 0.0005f);
  for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 48000); ++i) {
    const double t = static_cast<double>(i) / 48000;
    double v = hiss(rng);
    if (music)
      for (const double f : {220.0, 277.2, 329.6, 440.0}) v += 0.08 * std::sin(2 * std::numbers::pi * f * t);
    a.samples.push_back(static_cast<float>(v));
  }
  std::string path = dir.file(music ? "music.wav" : "room_tone.wav");
  write_pcm24(a, path);
  return path;
}

TEST(DeliveryWarnings, NoSpeechKeepsTheLevelOrCapsThePeakGain) {
  ScratchDir dir;
  const std::string music = no_speech_take(dir, true);
  const std::string output = dir.file("out.wav");
  const quorlen::ProcessResult kept = engine().process_voice(music, output, 0.2, 0.2, 0.2, -14.0, "lufs");
  EXPECT_TRUE(std::isinf(kept.measured_lufs));
  EXPECT_EQ(kept.gain_db, 0.0);
  EXPECT_EQ(kept.warnings, std::vector<std::string>{"Речь не найдена: уровень не изменён"});

  const std::string tone = no_speech_take(dir, false);
  const quorlen::ProcessResult capped = engine().process_voice(tone, output, 0.2, 0.2, 0.2, -1.0, "peak_db");
  EXPECT_EQ(capped.gain_db, 40.0);
  EXPECT_EQ(capped.warnings, std::vector<std::string>{"Речь не найдена: усиление не больше +40 дБ"});
  EXPECT_LE(measure(read_float(output), {}).true_peak_dbtp, -1.0);

  // Measured over the whole programme, music without speech is brought to
  // the target, with a word that no speech was found.
  quorlen::DeliveryOptions programme;
  programme.target_measure = "programme";
  const quorlen::ProcessResult whole =
      engine().process_voice(music, output, 0.2, 0.2, 0.2, -23.0, "lufs", {}, programme);
  EXPECT_EQ(whole.warnings, std::vector<std::string>{"Речь не найдена: громкость выставлена по всей программе"});
  EXPECT_NEAR(measure(read_float(output), {}).programme_lufs, -23.0, 0.2);
}

TEST(DeliveryWarnings, TargetBeyondTheCeilingIsDeliveredAsCloseAsItGetsAndSaid) {
  ScratchDir dir;
  const std::string input = make_material(Material::sibilant_bursts, dir);
  const std::string output = dir.file("out.wav");
  quorlen::DeliveryOptions tight;
  tight.true_peak_dbtp = -9.0;
  const quorlen::ProcessResult r = engine().process_voice(input, output, 0.5, 0.5, 0.5, -8.0, "lufs", {}, tight);
  const FloatAudio out = read_float(output);
  const Qc qc = measure(out, r.speech_regions);
  EXPECT_LE(qc.true_peak_dbtp, -9.0);
  EXPECT_LT(qc.speech_lufs, -8.0 - 0.2);
  EXPECT_EQ(flat_topped(out), 0u);
  ASSERT_EQ(r.warnings.size(), 1u);
  char reached[32];
  std::snprintf(reached, sizeof reached, "%.1f", -qc.speech_lufs);
  std::string text = reached;
  std::replace(text.begin(), text.end(), '.', ',');
  EXPECT_EQ(r.warnings[0],
            "Цель \u22128,0 LUFS не достигнута под потолком \u22129,0 dBTP: получено \u2212" + text + " LUFS");
}

TEST(DeliveryWarnings, ClippedInputIsNamedAndNonFiniteInputRefused) {
  ScratchDir dir;
  FloatAudio a = speech_floats(dir, 4.0);
  for (std::size_t i = 24000; i < 24010; ++i) a.samples[i] = 1.0f;  // ten samples at full scale
  const std::string clipped = dir.file("clipped.wav");
  write_pcm24(a, clipped);
  const std::string output = dir.file("out.wav");
  const quorlen::ProcessResult r = engine().process_voice(clipped, output, 0.2, 0.2, 0.2, -23.0, "lufs");
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Во входном файле есть клиппинг (отсчётов на пределе шкалы: 10)"});

  // A float file with one NaN sample: refused, nothing written.
  a.samples[30000] = std::nanf("");
  const std::string bad = dir.file("nan.wav");
  {
    quorlen::WavWriter w(bad, quorlen::WavEncoding::float32, 1, a.frame_rate, a.frame_count());
    w.write(a.samples.data(), a.frame_count());
    w.finish();
  }
  std::filesystem::remove(output);
  try {
    engine().process_voice(bad, output);
    FAIL() << "no error raised";
  } catch (const quorlen::AudioFileError& e) {
    EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // clipped, nan
}

TEST(DeliveryOptions, ProgrammeMeasureAndCeilingAreHeldAndUnknownWordsRefused) {
  ScratchDir dir;
  const std::string input = make_material(Material::music_bed, dir);
  const std::string output = dir.file("out.wav");
  struct Case {
    const char* measure;
    double target;
    std::optional<double> ceiling;  // as given
    double want_ceiling;
  };
  for (const Case& c : {Case{"programme", -23.0, -1.0, -1.0}, Case{"programme", -24.0, std::nullopt, -2.0},
                        Case{"speech", -16.0, -1.0, -1.0}, Case{"speech", -20.0, -12.0, -9.0}}) {
    SCOPED_TRACE(std::string(c.measure) + " " + std::to_string(c.target));
    quorlen::DeliveryOptions options;
    options.target_measure = c.measure;
    options.true_peak_dbtp = c.ceiling;
    const quorlen::ProcessResult r =
        engine().process_voice(input, output, 0.5, 0.5, 0.5, c.target, "lufs", {}, options);
    const Qc qc = measure(read_float(output), r.speech_regions);
    EXPECT_LE(qc.true_peak_dbtp, c.want_ceiling);
    EXPECT_NEAR(std::string(c.measure) == "programme" ? qc.programme_lufs : qc.speech_lufs, c.target, 0.2);
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  }
  quorlen::DeliveryOptions unknown;
  unknown.target_measure = "Programme";
  EXPECT_THROW(engine().process_voice(input, output, 0, 0, 0, -23.0, "lufs", {}, unknown), std::invalid_argument);
}

}  // namespace
