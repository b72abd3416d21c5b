// The report of real processing runs: every figure of the delivered file as
// an independent libebur128 meter reads it from the file, the input's
// figures likewise, the verdict by the rule or by the job's own target, and
// the same figures in the file's bext chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/base/process_runner.h"
#include "engine/loudness/bwf.h"
#include "engine/loudness/loudness_stats.h"
#include "engine/quorlen.h"
#include "support/ebur128_reference.h"
#include "support/files.h"
#include "support/resources.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"

namespace {

using quorlen::LoudnessReport;
using quorlen::LoudnessStats;
using quorlen::Quorlen;
using quorlen::testing::ReferenceFigures;
using quorlen::testing::ScratchDir;

const Quorlen& engine() { return quorlen::testing::source_tree_engine(); }

// Each reported figure within 0.05 of the independent reading.
void expect_figures(const LoudnessStats& reported, const ReferenceFigures& ref) {
  const std::pair<const char*, std::pair<double, double>> figures[] = {
      {"integrated", {reported.integrated_lufs, ref.integrated_lufs}},
      {"speech", {reported.speech_lufs, ref.speech_lufs}},
      {"range", {reported.loudness_range_lu, ref.loudness_range_lu}},
      {"true peak", {reported.true_peak_dbtp, ref.true_peak_dbtp}},
      {"sample peak", {reported.sample_peak_dbfs, ref.sample_peak_dbfs}},
      {"momentary", {reported.max_momentary_lufs, ref.max_momentary_lufs}},
      {"short-term", {reported.max_short_term_lufs, ref.max_short_term_lufs}}};
  for (const auto& [name, values] : figures) {
    ASSERT_TRUE(std::isfinite(values.first)) << name;
    EXPECT_NEAR(values.first, values.second, 0.05) << name;
  }
  EXPECT_DOUBLE_EQ(reported.duration_s, static_cast<double>(ref.frames) / ref.frame_rate);
}

struct ReportCase {
  const char* name;
  int frame_rate;
  int channels;
  const char* mode;
  double target;
  const char* measure;
  std::optional<std::string> rule;
  std::vector<std::string> checks;  // the verdict's checks, in order
  double over_db = 0.0;             // above 0: the input is a float WAV raised by this much, peaking beyond full scale
};

TEST(DeliveryReport, FiguresAreWhatAMeterReadsFromTheDeliveredFile) {
  const std::vector<ReportCase> cases = {
      {"own speech target", 48000, 1, "lufs", -23.0, "speech", std::nullopt, {"speech_loudness", "true_peak"}},
      {"streaming, 44.1 kHz stereo",
       44100,
       2,
       "lufs",
       -16.0,
       "programme",
       "streaming",
       {"programme_loudness", "true_peak"}},
      {"peak target judged by R 128 s1",
       48000,
       1,
       "peak_db",
       -1.0,
       "speech",
       "ebu_r128_s1",
       {"programme_loudness", "true_peak", "max_short_term"}},
      {"float recording peaking beyond full scale",
       48000,
       1,
       "lufs",
       -23.0,
       "speech",
       std::nullopt,
       {"speech_loudness", "true_peak"},
       12.0},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    quorlen::testing::SpeechRecipe voice;
    voice.frame_rate = c.frame_rate;
    voice.channels = c.channels;
    const std::string input = dir.file("Интервью.wav");
    quorlen::testing::write_speech_wav(input, voice, dir.path());
    if (c.over_db > 0.0) {
      const std::string speech = dir.file("speech.wav");
      std::filesystem::rename(input, speech);
      quorlen::run_process({"ffmpeg", "-y", "-v", "error", "-i", speech, "-af",
                            "volume=" + std::to_string(c.over_db) + "dB", "-c:a", "pcm_f32le", input});
      std::filesystem::remove(speech);
      ASSERT_GT(quorlen::testing::reference_figures(input).sample_peak_dbfs, 1.0);
    }
    const std::string output = dir.file("out.wav");
    quorlen::DeliveryOptions options;
    options.target_measure = c.measure;
    options.rule = c.rule;
    options.source_name = "Интервью.wav";
    const quorlen::ProcessResult r =
        engine().process_voice(input, output, 0.3, 0.3, 0.3, c.target, c.mode, {}, options);
    ASSERT_TRUE(r.report.has_value());
    const LoudnessReport& report = *r.report;

    // Input and output, each measured by a meter of its own on the file,
    // the speech under the input's detected speech.
    const quorlen::DecodedAudio decoded = quorlen::decode_audio_file(input);
    const std::vector<bool> in_speech =
        Quorlen::_regions_to_mask(r.speech_regions, decoded.frame_count(), decoded.frame_rate);
    expect_figures(report.input, quorlen::testing::reference_figures(input, &in_speech));
    const ReferenceFigures out_ref = [&] {
      const ReferenceFigures probe = quorlen::testing::reference_figures(output);
      const std::vector<bool> out_speech = Quorlen::_regions_to_mask(r.speech_regions, probe.frames, 48000);
      return quorlen::testing::reference_figures(output, &out_speech);
    }();
    EXPECT_EQ(out_ref.frame_rate, 48000);
    expect_figures(report.output, out_ref);

    // The target and the verdict.
    EXPECT_EQ(report.target.mode, c.mode);
    EXPECT_EQ(report.target.value, c.target);
    EXPECT_EQ(report.target.measure, c.measure);
    EXPECT_EQ(report.target.true_peak_dbtp, std::string(c.mode) == "peak_db" ? c.target : -2.0);
    EXPECT_EQ(report.target.rule, c.rule);
    EXPECT_EQ(report.warnings, r.warnings);
    std::vector<std::string> names;
    bool all = true;
    for (const quorlen::QcCheck& check : report.verdict.checks) {
      names.push_back(check.name);
      all = all && check.passed;
    }
    EXPECT_EQ(names, c.checks);
    EXPECT_EQ(report.verdict.passed, all);
    if (!c.rule) {
      EXPECT_TRUE(report.verdict.passed);  // the chain meets its own target
    }

    // The bext chunk holds the output figures x 100.
    const std::optional<quorlen::BextFields> bext = quorlen::read_bext_chunk(output);
    ASSERT_TRUE(bext.has_value());
    EXPECT_EQ(bext->description.rfind("Interviu.wav; ", 0), 0u) << bext->description;
    EXPECT_DOUBLE_EQ(bext->loudness_value * 100, std::nearbyint(report.output.integrated_lufs * 100));
    EXPECT_DOUBLE_EQ(bext->loudness_range * 100, std::nearbyint(report.output.loudness_range_lu * 100));
    EXPECT_DOUBLE_EQ(bext->max_true_peak_level * 100, std::nearbyint(report.output.true_peak_dbtp * 100));
    EXPECT_DOUBLE_EQ(bext->max_momentary_loudness * 100, std::nearbyint(report.output.max_momentary_lufs * 100));
    EXPECT_DOUBLE_EQ(bext->max_short_term_loudness * 100, std::nearbyint(report.output.max_short_term_lufs * 100));
    EXPECT_EQ(bext->coding_history,
              std::string("A=PCM,F=48000,W=24,M=") + (c.channels == 1 ? "mono" : "stereo") + ",T=Quorlen\r\n");
  }
}

TEST(DeliveryReport, FiguresMeasuredWhileTheFileIsWrittenAreTheEnginesReadingOfTheFile) {
  // The report is measured while the file is written, taking the true peak
  // and speech loudness the delivery metered on the same samples where it
  // did (the limiter acted) and metering the true peak only where the
  // envelope lets it lie where it did not: the figures are, to the bit,
  // what the engine's own meter reads from the file written.
  struct Case {
    const char* name;
    int frame_rate, channels;
    const char* mode;
    double target;
    const char* measure;
    std::optional<double> ceiling_dbtp;
  };
  const Case cases[] = {
      {"speech target, limiter idle", 48000, 1, "lufs", -23.0, "speech", std::nullopt},
      {"speech target beyond the ceiling, limited", 48000, 1, "lufs", -8.0, "speech", -9.0},
      {"programme target, 44.1 kHz stereo resampled", 44100, 2, "lufs", -14.0, "programme", -1.0},
      {"peak target", 48000, 2, "peak_db", -1.0, "speech", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    quorlen::testing::SpeechRecipe voice;
    voice.frame_rate = c.frame_rate;
    voice.channels = c.channels;
    voice.seconds = 30.0;
    const std::string input = dir.file("in.wav"), output = dir.file("out.wav");
    quorlen::testing::write_speech_wav(input, voice, dir.path());
    quorlen::DeliveryOptions options;
    options.target_measure = c.measure;
    if (c.ceiling_dbtp) options.true_peak_dbtp = *c.ceiling_dbtp;
    const quorlen::ProcessResult r =
        engine().process_voice(input, output, 0.5, 0.5, 0.5, c.target, c.mode, {}, options);
    ASSERT_TRUE(r.report.has_value());

    const quorlen::DecodedAudio delivered = quorlen::decode_audio_file(output);
    const std::vector<bool> speech =
        Quorlen::_regions_to_mask(r.speech_regions, delivered.frame_count(), delivered.frame_rate);
    const auto want = quorlen::loudness_stats_fields(quorlen::measure_loudness_stats(delivered, &speech));
    const auto got = quorlen::loudness_stats_fields(r.report->output);
    for (std::size_t f = 0; f < want.size(); ++f) EXPECT_EQ(got[f].second, want[f].second) << want[f].first;

    // The chunk laid out before the samples holds the figures, and the
    // RIFF size is the file's.
    const std::optional<quorlen::BextFields> bext = quorlen::read_bext_chunk(output);
    ASSERT_TRUE(bext.has_value());
    EXPECT_EQ(quorlen::bext_loudness_word(bext->loudness_value),
              quorlen::bext_loudness_word(r.report->output.integrated_lufs));
    EXPECT_EQ(quorlen::bext_loudness_word(bext->max_true_peak_level),
              quorlen::bext_loudness_word(r.report->output.true_peak_dbtp));
    const std::string bytes = quorlen::testing::read_file_bytes(output);
    ASSERT_GE(bytes.size(), 8u);
    const auto riff = static_cast<std::size_t>(static_cast<unsigned char>(bytes[4])) |
                      static_cast<std::size_t>(static_cast<unsigned char>(bytes[5])) << 8 |
                      static_cast<std::size_t>(static_cast<unsigned char>(bytes[6])) << 16 |
                      static_cast<std::size_t>(static_cast<unsigned char>(bytes[7])) << 24;
    EXPECT_EQ(riff, bytes.size() - 8);
  }
}

TEST(DeliveryReport, UnknownRuleIsRefusedBeforeAnyWork) {
  ScratchDir dir;
  quorlen::DeliveryOptions options;
  options.rule = "r128";
  const std::string output = dir.file("out.wav");
  EXPECT_THROW(engine().process_voice(dir.file("missing.wav"), output, 0, 0, 0, -23.0, "lufs", {}, options),
               std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
