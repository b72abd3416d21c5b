// Peak resident memory of process_voice on a synthesised 48 kHz mono speech
// recording, as a multiple of the input's size as 32-bit floats, and the
// largest resident memory sampled during each stage (stderr), to show where
// the peak lies.
// Usage: bench_voice_chain_memory [minutes [frame_rate [bits [channels [mode]]]]]
//   (default: 60 48000 16 1 keep; another rate than 48 kHz adds the
//   resampling to the delivered rate; bits 24 gives the same recording as a
//   24-bit WAV, which is held packed in three bytes a sample where 16-bit
//   audio is held as 16-bit; mode is the channel step, e.g. "mono" for 2
//   channels)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/process_runner.h"
#include "engine/quorlen.h"
#include "support/locations.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"
#include "support/text_fields.h"

namespace {

// A /proc/self/status figure ("VmHWM", "VmRSS") in bytes.
double status_bytes(const char* name) { return static_cast<double>(quorlen::testing::proc_status_kb(name)) * 1024.0; }

// Samples the resident memory every few milliseconds and keeps the largest
// reading of each stage, in the order the stages came.
class StageMemory {
 public:
  StageMemory() : sampler_([this] { run(); }) {}
  ~StageMemory() { stop(); }

  void stage(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    stages_.emplace_back(text, status_bytes("VmRSS"));
  }

  std::vector<std::pair<std::string, double>> stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return stages_;
  }

 private:
  void run() {
    while (!done_) {
      const double rss = status_bytes("VmRSS");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stages_.empty() && rss > stages_.back().second) stages_.back().second = rss;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, double>> stages_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int frame_rate = argc > 2 ? std::atoi(argv[2]) : 48000;
  const int bits = argc > 3 ? std::atoi(argv[3]) : 16;
  const int channels = argc > 4 ? std::atoi(argv[4]) : 1;
  const std::string mode = argc > 5 ? argv[5] : "keep";
  if (bits != 16 && bits != 24) {
    std::fprintf(stderr, "bits: 16 or 24, not %d\n", bits);
    return 2;
  }
  quorlen::Quorlen engine(0.5, 16000, quorlen::testing::source_dir());
  quorlen::testing::ScratchDir dir;
  quorlen::testing::SpeechRecipe recipe;
  recipe.seconds = minutes * 60.0;
  recipe.frame_rate = frame_rate;
  recipe.channels = channels;
  const std::string made = dir.file("speech.wav");
  const std::size_t frames = quorlen::testing::write_speech_wav(made, recipe, dir.path());
  std::string input = made;
  if (bits == 24) {
    input = dir.file("speech24.wav");
    quorlen::run_process({"ffmpeg", "-v", "error", "-y", "-i", made, "-c:a", "pcm_s24le", input});
  }

  // Start the high-water mark afresh, so that only the chain counts on top of
  // the loaded engine.
  quorlen::testing::reset_peak_rss();
  const double baseline = status_bytes("VmRSS");
  std::vector<std::pair<std::string, double>> stages;
  {
    StageMemory sampled;
    quorlen::DeliveryOptions options;
    options.channels = mode;
    engine.process_voice(
        input, dir.file("out.wav"), 0.5, 0.5, 0.5, -23.0, "lufs", [&](const std::string& text) { sampled.stage(text); },
        options);
    stages = sampled.stop();
  }
  const double peak = status_bytes("VmHWM");

  const double float_bytes = static_cast<double>(frames) * channels * 4.0;
  for (const auto& [text, rss] : stages)
    std::fprintf(stderr, "stage %.2f x above baseline (sampled): %s\n", (rss - baseline) / float_bytes, text.c_str());
  std::string label = std::to_string(static_cast<int>(minutes)) + "min";
  if (frame_rate != 48000) {
    label += '_';
    label += std::to_string(frame_rate);
  }
  if (bits != 16) {
    label += '_';
    label += std::to_string(bits);
    label += "bit";
  }
  if (channels != 1 || mode != "keep") {
    label += '_';
    label += std::to_string(channels);
    label += "ch_";
    label += mode;
  }
  std::printf("input_float32_%s %.1f MB\n", label.c_str(), float_bytes / 1e6);
  std::printf("peak_rss_%s %.1f MB\n", label.c_str(), peak / 1e6);
  std::printf("baseline_rss %.1f MB\n", baseline / 1e6);
  std::printf("peak_rss_multiple_%s %.2f x\n", label.c_str(), peak / float_bytes);
  std::printf("peak_rss_above_baseline_multiple_%s %.2f x\n", label.c_str(), (peak - baseline) / float_bytes);
  return 0;
}
