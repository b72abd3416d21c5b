// Time of process_voice on a synthesised 48 kHz mono speech recording,
// against the time of its two ffmpeg runs alone on the same staged input.
// Usage: bench_voice_chain_time [minutes...]   (default: 10 60)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../tests/engine/speech_fixture.h"
#include "audio_file.h"
#include "filter_text.h"
#include "process_runner.h"
#include "quorlen.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
  double lufs = engine._measure_array_loudness(quorlen::Quorlen::_masked(data, speech), decoded.frame_rate,
                                               decoded.channels);
  double pre_gain = std::isfinite(lufs) ? quorlen::Quorlen::STAGING_LUFS - lufs : 0.0;
  float factor = static_cast<float>(std::pow(10.0, pre_gain / 20.0));
  for (float& v : data.data) v *= factor;
  quorlen::write_wav(engine._float_array_to_segment(data, decoded), staged_path);
  return quorlen::voice_filter_chain(floor_db, pre_gain, 0.5, 0.5, 0.5);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> minutes;
  for (int i = 1; i < argc; ++i) minutes.push_back(std::atof(argv[i]));
  if (minutes.empty()) minutes = {10, 60};

  quorlen::Quorlen engine(0.5, 16000, QUORLEN_SOURCE_DIR);
  for (double m : minutes) {
    quorlen::testing::ScratchDir dir;
    quorlen::testing::SpeechSpec spec;
    spec.seconds = m * 60.0;
    const std::string input = dir.file("speech.wav");
    quorlen::testing::write_speech_wav(input, spec, dir.path());
    const std::string label = std::to_string(static_cast<int>(m)) + "min";

    // Both sides run several times, alternately and in alternating order;
    // each run of process_voice is paired with the ffmpeg runs next to it,
    // and the median of the pairs' overheads is the figure: ffmpeg's own
    // time moves by seconds from run to run on a shared machine, which a
    // single pair or the fastest of each side would take for the chain's.
    const char* repeats_env = std::getenv("QUORLEN_BENCH_REPEATS");
    const int repeats = std::max(1, repeats_env ? std::atoi(repeats_env) : 5);
    const std::string staged = dir.file("staged.wav");
    const std::string chain = stage_input(engine, input, staged);
    std::vector<double> totals, ffmpeg_times, overheads;
    for (int r = 0; r < repeats; ++r) {
      auto run_chain = [&] {
        auto t0 = Clock::now();
        std::vector<std::pair<std::string, double>> stages;
        engine.process_voice(input, dir.file("out.wav"), 0.5, 0.5, 0.5, -23.0, "lufs",
                             [&](const std::string& s) { stages.emplace_back(s, seconds_since(t0)); });
        const double t = seconds_since(t0);
        // Time from each progress text to the next (stderr: not a figure).
        for (std::size_t i = 0; i < stages.size(); ++i) {
          double end = i + 1 < stages.size() ? stages[i + 1].second : t;
          std::fprintf(stderr, "  %6.2f s  %s\n", end - stages[i].second, stages[i].first.c_str());
        }
        return t;
      };
      auto run_ffmpeg = [&] {
        auto t1 = Clock::now();
        quorlen::run_process({"ffmpeg", "-y", "-i", staged, "-af", chain, dir.file("dsp.wav")});
        quorlen::run_process({"ffmpeg", "-y", "-i", dir.file("dsp.wav"), "-af", quorlen::limiter_filter(-2.0), "-ar",
                              "48000", "-acodec", "pcm_s24le", dir.file("limited.wav")});
        return seconds_since(t1);
      };
      double t = 0, f = 0;
      if (r % 2 == 0) {
        t = run_chain();
        f = run_ffmpeg();
      } else {
        f = run_ffmpeg();
        t = run_chain();
      }
      totals.push_back(t);
      ffmpeg_times.push_back(f);
      overheads.push_back(100.0 * (t - f) / f);
      std::fprintf(stderr, "  run %d: process_voice %.2f s, ffmpeg runs alone %.2f s, overhead %.1f %%\n", r + 1, t,
                   f, overheads.back());
    }

    std::printf("process_voice_%s %.2f s (median of %d)\n", label.c_str(), median(totals), repeats);
    std::printf("ffmpeg_runs_%s %.2f s (median of %d)\n", label.c_str(), median(ffmpeg_times), repeats);
    std::printf("in_process_overhead_%s %.1f %% (median of %d paired runs)\n", label.c_str(), median(overheads),
                repeats);
    std::fflush(stdout);
  }
  return 0;
}
