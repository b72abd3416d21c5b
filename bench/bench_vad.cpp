// Speech detection on a 10-minute recording: the batched detector (its
// recurrent part on the calling thread, the front end prepared ahead on
// helper threads) against calling the TorchScript module once per window
// with LibTorch on one thread. Wall and process CPU time are both printed.
// Prints one figure per line with its unit.
#include <unistd.h>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/audio/decode.h"
#include "engine/quorlen.h"
#include "engine/speech/speech_detector.h"
#include "support/locations.h"

using quorlen::DecodedAudio;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the whole process (the batched detector's helper threads
// included): steadier than wall time on a busy machine.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  // LibTorch on one thread. OpenBLAS sizes its thread pool when it is loaded,
  // before main, and its idle workers keep spinning after a later
  // openblas_set_num_threads(1); so the limit is put in the environment and
  // the program started afresh with it.
  const char* blas_threads = std::getenv("OPENBLAS_NUM_THREADS");
  if (blas_threads == nullptr || std::string(blas_threads) != "1") {
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    setenv("OMP_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("re-executing with OPENBLAS_NUM_THREADS=1 failed; going on with the thread pool");
  }
  const bool batched_only = argc > 1 && std::string(argv[1]) == "--batched-only";
  constexpr int RATE = 16000;
  constexpr double TOTAL_S = 600.0;      // the recording
  constexpr double PER_WINDOW_S = 60.0;  // part measured for the per-window run
  quorlen::SpeechDetector::set_torch_threads(1);

  const quorlen::Quorlen engine(0.5, RATE, quorlen::testing::source_dir());
  const DecodedAudio piece = quorlen::decode_audio_file(quorlen::testing::shared_dir() + "/fixtures/vad/speech16k.wav");
  // 10 minutes of speech with pauses: the fixture repeated.
  DecodedAudio audio = piece;
  audio.samples.clear();
  const std::size_t want = static_cast<std::size_t>(TOTAL_S * RATE);
  while (audio.samples.size() < want)
    audio.samples.insert(audio.samples.end(), piece.samples.begin(), piece.samples.end());
  audio.samples.resize(want);

  // Batched: the whole engine operation, best of three.
  double batched = 1e9, batched_cpu = 1e9;
  std::size_t regions = 0;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    regions = engine._detect_speech(audio).size();
    batched = std::min(batched, seconds_since(t0));
    batched_cpu = std::min(batched_cpu, cpu_seconds() - c0);
  }

  if (batched_only) {
    std::printf("vad_batched_time %.3f s\n", batched);
    return 0;
  }
  // Per window through the TorchScript module, on the first minute.
  const quorlen::SampleBuffer samples = engine._segment_to_float_array(audio);
  const std::size_t part = static_cast<std::size_t>(PER_WINDOW_S * RATE);
  // The module is loaded inside each call; that load is measured on its own
  // (no windows) and taken off.
  const auto tl = Clock::now();
  const double cl = cpu_seconds();
  engine.speech_detector().scripted_window_probabilities(samples.data.data(), 0);
  const double load = seconds_since(tl), load_cpu = cpu_seconds() - cl;
  const auto t1 = Clock::now();
  const double c1 = cpu_seconds();
  const auto probs = engine.speech_detector().scripted_window_probabilities(samples.data.data(), part);
  const double per_window_part = seconds_since(t1) - load;
  const double per_window_part_cpu = cpu_seconds() - c1 - load_cpu;
  const double per_window = per_window_part * TOTAL_S / PER_WINDOW_S;
  const double per_window_cpu = per_window_part_cpu * TOTAL_S / PER_WINDOW_S;

  std::printf("vad_torch_threads 1 thread\n");
  std::printf("vad_recording_length %.0f s\n", TOTAL_S);
  std::printf("vad_regions_found %zu regions\n", regions);
  std::printf("vad_batched_time %.3f s\n", batched);
  std::printf("vad_batched_cpu_time %.3f s\n", batched_cpu);
  std::printf("vad_batched_realtime_factor %.0f x\n", TOTAL_S / batched);
  std::printf("vad_per_window_time_measured_on_%.0f_s %.3f s\n", PER_WINDOW_S, per_window_part);
  std::printf("vad_per_window_time_extrapolated_to_%.0f_s %.3f s\n", TOTAL_S, per_window);
  std::printf("vad_per_window_cpu_time_extrapolated_to_%.0f_s %.3f s\n", TOTAL_S, per_window_cpu);
  std::printf("vad_per_window_module_load_excluded %.3f s\n", load);
  std::printf("vad_per_window_windows_measured %zu windows\n", probs.size());
  std::printf("vad_speedup_batched_over_per_window %.1f x\n", per_window / batched);
  std::printf("vad_speedup_batched_over_per_window_cpu %.1f x\n", per_window_cpu / batched_cpu);
  return 0;
}
