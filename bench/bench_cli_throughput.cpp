// Throughput of `quorlen-cli process` on a batch of one-minute speech clips:
// one file at a time against N at once, in the same run. Throughput is
// audio minutes delivered per wall-clock minute; the scaling is the ratio of
// the two throughputs.
// Usage: bench_cli_throughput [N] [clips]   (default: the CLI's own --jobs
// default, 20 clips)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/batch_runner.h"
#include "engine/base/process_runner.h"
#include "engine/base/usable_cores.h"
#include "support/locations.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds of one batch run into a fresh output folder.
double run_batch(const std::string& in, const std::string& out, unsigned jobs) {
  std::filesystem::remove_all(out);
  const std::string cli = quorlen::testing::build_dir() + "/quorlen-cli";
  const Clock::time_point start = Clock::now();
  quorlen::run_process({cli, "process", in, "-o", out, "--jobs", std::to_string(jobs), "--quiet"});
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned cores = quorlen::usable_cores();
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
                              : quorlen::cli::default_jobs(cores, quorlen::cli::available_memory_bytes(), false);
  const int clips = argc > 2 ? std::atoi(argv[2]) : 20;
  if (n < 1 || clips < 1) {
    std::fprintf(stderr, "usage: bench_cli_throughput [N >= 1] [clips >= 1]\n");
    return 2;
  }
  quorlen::testing::ScratchDir dir;
  const std::string in = dir.file("in");
  std::filesystem::create_directories(in);
  constexpr double CLIP_MINUTES = 1.0;
  for (int i = 0; i < clips; ++i) {
    quorlen::testing::SpeechRecipe speech;
    speech.seconds = CLIP_MINUTES * 60.0;
    speech.seed = 100 + static_cast<unsigned>(i);
    char name[32];
    std::snprintf(name, sizeof name, "/clip%02d.wav", i);
    quorlen::testing::write_speech_wav(in + name, speech, dir.path());
  }
  const double audio_minutes = clips * CLIP_MINUTES;

  run_batch(in, dir.file("warm"), n);  // page cache and the model files warm for both
  const double one = run_batch(in, dir.file("one"), 1);
  const double many = run_batch(in, dir.file("many"), n);
  const double rate_one = audio_minutes / (one / 60.0);
  const double rate_many = audio_minutes / (many / 60.0);

  std::printf("clips %d x %.0f min, 48 kHz mono; %u usable cores\n", clips, CLIP_MINUTES, cores);
  std::printf("throughput --jobs 1: %.1f audio min per wall-clock min (%.1f s)\n", rate_one, one);
  std::printf("throughput --jobs %u: %.1f audio min per wall-clock min (%.1f s)\n", n, rate_many, many);
  std::printf("scaling --jobs %u / --jobs 1: %.2f x (%.0f %% of linear)\n", n, rate_many / rate_one,
              100.0 * rate_many / rate_one / n);
  return 0;
}
