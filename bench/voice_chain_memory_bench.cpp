// Peak resident memory of process_voice on a synthesised 48 kHz mono speech
// recording, as a multiple of the input's size as 32-bit floats.
// Usage: bench_voice_chain_memory [minutes]   (default: 60)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/quorlen.h"
#include "support/locations.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"
#include "support/text_fields.h"

namespace {

// A /proc/self/status figure ("VmHWM", "VmRSS") in bytes.
double status_bytes(const char* name) { return static_cast<double>(quorlen::testing::proc_status_kb(name)) * 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  quorlen::Quorlen engine(0.5, 16000, quorlen::testing::source_dir());
  quorlen::testing::ScratchDir dir;
  quorlen::testing::SpeechRecipe recipe;
  recipe.seconds = minutes * 60.0;
  const std::string input = dir.file("speech.wav");
  const std::size_t frames = quorlen::testing::write_speech_wav(input, recipe, dir.path());

  // Start the high-water mark afresh, so that only the chain counts on top of
  // the loaded engine.
  quorlen::testing::reset_peak_rss();
  const double baseline = status_bytes("VmRSS");
  engine.process_voice(input, dir.file("out.wav"), 0.5, 0.5, 0.5);
  const double peak = status_bytes("VmHWM");

  const double float_bytes = static_cast<double>(frames) * 4.0;
  const std::string label = std::to_string(static_cast<int>(minutes)) + "min";
  std::printf("input_float32_%s %.1f MB\n", label.c_str(), float_bytes / 1e6);
  std::printf("peak_rss_%s %.1f MB\n", label.c_str(), peak / 1e6);
  std::printf("baseline_rss %.1f MB\n", baseline / 1e6);
  std::printf("peak_rss_multiple_%s %.2f x\n", label.c_str(), peak / float_bytes);
  std::printf("peak_rss_above_baseline_multiple_%s %.2f x\n", label.c_str(), (peak - baseline) / float_bytes);
  return 0;
}
