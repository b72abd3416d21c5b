// Peak resident memory of process_voice on a synthesised 48 kHz mono speech
// recording, as a multiple of the input's size as 32-bit floats, and the
// largest resident memory sampled during each stage (stderr), to show where
// the peak lies.
// Usage: bench_voice_chain_memory [minutes [frame_rate [bits [channels [mode]]]]]
//   (default: 60 48000 16 1 keep; another rate than 48 kHz adds the
//   resampling to the delivered rate; bits is the source's format: 16 (the
//   recording as made, held as 16-bit), 24 (a 24-bit WAV, held packed in
//   three bytes a sample), 32 (a 32-bit integer WAV), f32 (a float WAV),
//   f32hot (the same 12 dB louder, beyond full scale: the input's figures
//   are taken from the file's floats) or mp3 (a 192 kbit/s MP3), the last
//   four held as 32-bit integers; mode is the channel step, e.g. "mono" for
//   2 channels)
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

// ffmpeg's encoder options for a source format named as the bits argument;
// none for 16 (the recording as made) or an unknown name.
std::vector<std::string> source_encoding(const std::string& bits) {
  if (bits == "24") return {"-c:a", "pcm_s24le"};
  if (bits == "32") return {"-c:a", "pcm_s32le"};
  if (bits == "f32") return {"-c:a", "pcm_f32le"};
  if (bits == "f32hot") return {"-af", "volume=12dB", "-c:a", "pcm_f32le"};
  if (bits == "mp3") return {"-c:a", "libmp3lame", "-b:a", "192k"};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int frame_rate = argc > 2 ? std::atoi(argv[2]) : 48000;
  const std::string bits = argc > 3 ? argv[3] : "16";
  const int channels = argc > 4 ? std::atoi(argv[4]) : 1;
  const std::string mode = argc > 5 ? argv[5] : "keep";
  const std::vector<std::string> encoding = source_encoding(bits);
  if (encoding.empty() && bits != "16") {
    std::fprintf(stderr, "bits: 16, 24, 32, f32, f32hot or mp3, not %s\n", bits.c_str());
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
  if (!encoding.empty()) {
    input = dir.file("speech_" + bits + (bits == "mp3" ? ".mp3" : ".wav"));
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-i", made};
    command.insert(command.end(), encoding.begin(), encoding.end());
    command.push_back(input);
    quorlen::run_process(command);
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
  if (bits != "16") {
    label += '_';
    label += bits;
    if (bits == "24" || bits == "32") label += "bit";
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
