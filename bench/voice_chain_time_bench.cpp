// Time of process_voice on a synthesised 48 kHz mono speech recording,
// against the previous delivery run in the same process (the same analysis,
// 16-bit intermediates, and a second ffmpeg run with a sample-peak limiter,
// resampling and 24-bit encoding in place of the in-process true-peak
// limiter), and against the time of those two ffmpeg runs alone.
// Usage: bench_voice_chain_time [minutes...]   (default: 10 60)
// QUORLEN_BENCH_RATE sets the recording's rate (default 48000: 44100 takes
// the resampled path), QUORLEN_BENCH_MODE the chain's target mode ("lufs",
// -23 LUFS, by default; "peak_db", -1 dBTP).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "bench_figures.h"
#include "engine/audio/decode.h"
#include "engine/audio/sample_buffer.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/process_runner.h"
#include "engine/chains/filter_text.h"
#include "engine/loudness/loudness.h"
#include "engine/quorlen.h"
#include "support/locations.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"

namespace {

using quorlen::bench::median;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The chain's staging steps, to obtain the staged file and the filter text
// that process_voice hands to its first ffmpeg run.
std::string stage_input(const quorlen::Quorlen& engine, const std::string& input, const std::string& staged_path) {
  quorlen::DecodedAudio decoded = quorlen::decode_audio_file(input);
  auto regions = engine._detect_speech(decoded);
  quorlen::SampleBuffer data = engine._segment_to_float_array(decoded, true);
  quorlen::SpeechMask speech = quorlen::Quorlen::_regions_to_mask(regions, data.shape.back(), decoded.frame_rate);
  quorlen::SpeechMask pauses(speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) pauses[i] = !speech[i];
  double floor_db = quorlen::Quorlen::_measure_rms_db(quorlen::Quorlen::_masked(data, pauses));
  double lufs =
      engine._measure_array_loudness(quorlen::Quorlen::_masked(data, speech), decoded.frame_rate, decoded.channels);
  double pre_gain = std::isfinite(lufs) ? quorlen::Quorlen::STAGING_LUFS - lufs : 0.0;
  float factor = static_cast<float>(std::pow(10.0, pre_gain / 20.0));
  for (float& v : data.data) v *= factor;
  quorlen::write_wav(engine._float_array_to_segment(data, decoded), staged_path);
  return quorlen::voice_filter_chain(floor_db, pre_gain, 0.5, 0.5, 0.5);
}

// Speech loudness of `audio` under `mask`, block by block from the integers.
double masked_lufs(const quorlen::DecodedAudio& audio, const quorlen::SpeechMask& mask) {
  quorlen::LoudnessMeter meter(audio.channels, audio.frame_rate);
  quorlen::for_each_masked_block(audio, mask, [&](const float* f, std::size_t n) { meter.add(f, n); });
  return meter.integrated();
}

// The previous delivery of the chain, step for step with the same engine
// operations: decode, detect, measure floor and loudness, stage as 16-bit,
// the filter run with ffmpeg's default (16-bit) output, the post-gain, and
// a second ffmpeg run with alimiter, -ar 48000 and pcm_s24le. The reference
// the chain's time is compared with.
void previous_chain(const quorlen::Quorlen& engine, const std::string& input, const quorlen::testing::ScratchDir& dir) {
  quorlen::DecodedAudio audio = quorlen::decode_audio_file(input);
  const int width = audio.sample_width, rate = audio.frame_rate;
  const auto regions = engine._detect_speech(audio);
  const quorlen::SpeechMask speech = quorlen::Quorlen::_regions_to_mask(regions, audio.frame_count(), rate);
  quorlen::SpeechMask pauses = speech;
  pauses.flip();
  auto floor = std::async(std::launch::async, [&] {
    return quorlen::Quorlen::_measure_rms_db(quorlen::masked_segment_floats(audio, pauses, true));
  });
  const double lufs = masked_lufs(audio, speech);
  const double floor_db = floor.get();
  const double pre_gain = std::isfinite(lufs) ? quorlen::Quorlen::STAGING_LUFS - lufs : 0.0;
  const std::string chain = quorlen::voice_filter_chain(floor_db, pre_gain, 0.5, 0.5, 0.5);
  quorlen::rescale_samples(audio, static_cast<float>(std::pow(10.0, pre_gain / 20)), width);
  quorlen::write_wav(audio, dir.file("prev.staged.wav"));
  quorlen::run_process(
      quorlen::ffmpeg_command({dir.file("prev.staged.wav")}, {"-af", chain, dir.file("prev.dsp.wav")}));
  quorlen::decode_audio_file_into(dir.file("prev.dsp.wav"), audio);
  const double post = masked_lufs(audio, speech);
  const double post_gain = std::isfinite(post) ? -23.0 - post : 0.0;
  quorlen::rescale_samples(audio, static_cast<float>(std::pow(10.0, post_gain / 20)), width);
  quorlen::write_wav(audio, dir.file("prev.prenorm.wav"));
  audio = quorlen::DecodedAudio();
  quorlen::run_process(
      quorlen::ffmpeg_command({dir.file("prev.prenorm.wav")}, {"-af", quorlen::limiter_filter(-2.0), "-ar", "48000",
                                                               "-acodec", "pcm_s24le", dir.file("prev.out.wav")}));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> minutes;
  for (int i = 1; i < argc; ++i) minutes.push_back(std::atof(argv[i]));
  if (minutes.empty()) minutes = {10, 60};

  quorlen::Quorlen engine(0.5, 16000, quorlen::testing::source_dir());
  const char* mode = std::getenv("QUORLEN_BENCH_MODE");
  const bool peak_mode = mode != nullptr && std::string(mode) == "peak_db";
  for (double m : minutes) {
    quorlen::testing::ScratchDir dir;
    quorlen::testing::SpeechRecipe recipe;
    recipe.seconds = m * 60.0;
    if (const char* rate = std::getenv("QUORLEN_BENCH_RATE")) recipe.frame_rate = std::atoi(rate);
    const std::string input = dir.file("speech.wav");
    quorlen::testing::write_speech_wav(input, recipe, dir.path());
    const std::string label = std::to_string(static_cast<int>(m)) + "min";

    // All sides run several times, alternately and in alternating order;
    // each run of process_voice is paired with the previous delivery and the
    // ffmpeg runs next to it, and the medians of the pairs' ratios are the
    // figures: ffmpeg's own time moves by seconds from run to run on a
    // shared machine, which a single pair or the fastest of each side would
    // take for the chain's.
    const char* repeats_env = std::getenv("QUORLEN_BENCH_REPEATS");
    const int repeats = std::max(1, repeats_env ? std::atoi(repeats_env) : 5);
    const std::string staged = dir.file("staged.wav");
    const std::string chain = stage_input(engine, input, staged);
    std::vector<double> totals, previous_times, ffmpeg_times, ratios, overheads;
    for (int r = 0; r < repeats; ++r) {
      auto run_chain = [&] {
        auto t0 = Clock::now();
        std::vector<std::pair<std::string, double>> stages;
        engine.process_voice(input, dir.file("out.wav"), 0.5, 0.5, 0.5, peak_mode ? -1.0 : -23.0,
                             peak_mode ? "peak_db" : "lufs",
                             [&](const std::string& s) { stages.emplace_back(s, seconds_since(t0)); });
        const double t = seconds_since(t0);
        // Time from each progress text to the next (stderr: not a figure).
        for (std::size_t i = 0; i < stages.size(); ++i) {
          double end = i + 1 < stages.size() ? stages[i + 1].second : t;
          std::fprintf(stderr, "  %6.2f s  %s\n", end - stages[i].second, stages[i].first.c_str());
        }
        return t;
      };
      auto run_previous = [&] {
        auto t1 = Clock::now();
        previous_chain(engine, input, dir);
        return seconds_since(t1);
      };
      auto run_ffmpeg = [&] {
        auto t1 = Clock::now();
        quorlen::run_process({"ffmpeg", "-y", "-i", staged, "-af", chain, dir.file("dsp.wav")});
        quorlen::run_process({"ffmpeg", "-y", "-i", dir.file("dsp.wav"), "-af", quorlen::limiter_filter(-2.0), "-ar",
                              "48000", "-acodec", "pcm_s24le", dir.file("limited.wav")});
        return seconds_since(t1);
      };
      double t = 0, p = 0, f = 0;
      if (r % 2 == 0) {
        t = run_chain();
        p = run_previous();
        f = run_ffmpeg();
      } else {
        f = run_ffmpeg();
        p = run_previous();
        t = run_chain();
      }
      totals.push_back(t);
      previous_times.push_back(p);
      ffmpeg_times.push_back(f);
      ratios.push_back(t / p);
      overheads.push_back(100.0 * (t - f) / f);
      std::fprintf(stderr,
                   "  run %d: process_voice %.2f s, previous delivery %.2f s (ratio %.3f), ffmpeg runs alone %.2f s\n",
                   r + 1, t, p, ratios.back(), f);
    }

    std::printf("process_voice_%s %.2f s (median of %d)\n", label.c_str(), median(totals), repeats);
    std::printf("previous_delivery_%s %.2f s (median of %d)\n", label.c_str(), median(previous_times), repeats);
    std::printf("process_voice_over_previous_delivery_%s %.3f x (median of %d paired runs)\n", label.c_str(),
                median(ratios), repeats);
    std::printf("ffmpeg_runs_%s %.2f s (median of %d)\n", label.c_str(), median(ffmpeg_times), repeats);
    std::printf("in_process_overhead_%s %.1f %% (median of %d paired runs)\n", label.c_str(), median(overheads),
                repeats);
    std::fflush(stdout);
  }
  return 0;
}
