// Speed and memory of the htdemucs runner with the full-size fixture model
// (random weights, pretrained configuration) on synthetic stereo 44.1 kHz.
//
//   bench_separation                     the standard set (see main)
//   bench_separation --reference CMD     the standard set, with CMD as the
//                                        reference runner (see below)
//   bench_separation THREADS SECONDS     one measurement in this process with
//                                        THREADS threads in all
//   bench_separation --isolation-memory [RATE]
//                                        only the peak memory of voice
//                                        isolation of a 2-hour recording
//                                        (at 44.1 kHz or RATE Hz)
//   bench_separation isolate IN OUT      voice isolation of IN into OUT with
//                                        the small fixture model, in this
//                                        process (its time and peak memory)
//
// The standard set runs our separation of 30 s at 1 and at 8 threads in
// paired, alternating runs (QUORLEN_BENCH_REPEATS pairs, default 3) and
// prints the medians, the 1 -> 8 thread speed-up, the floating-point rate
// reached against the machine's peak, and the peak memory at 30 s and 300 s.
//
// Reference runner: --reference CMD or QUORLEN_SEPARATION_REFERENCE may give a shell command
// that separates a WAV file with the model's own implementation (demucs
// apply_model, one shift), e.g. a script of the user's. It is run as
//   sh -c "$QUORLEN_SEPARATION_REFERENCE" sh INPUT.wav THREADS
// with OMP_NUM_THREADS and MKL_NUM_THREADS set to THREADS, paired with our
// runs. If it prints a line "separation_time: X s", X is its time, else its
// whole run is timed. Nothing of it is part of this project; without it the
// comparison is skipped (and says so).
//
// The machine is shared: each run's line gives the load average after it,
// and besides wall times the CPU time of each separation is printed, so that
// a speed-up lost to other processes on the cores can be told from one lost
// in the separation itself.
//
// Isolation memory: the whole of voice isolation (decoding, separation,
// saving) of a 2-hour stereo 44.1 kHz 16-bit WAV (at another rate on
// request: that one is resampled both ways) with the small fixture
// model, whose forwards are light, so that the figure is what the
// whole-length buffers take; printed in MB and as a multiple of the
// recording as 32-bit floats (frames x channels x 4 bytes). The separation
// needs the input and its vocal at once, so 2 is the floor of that multiple.
//
// Every measurement runs in a fresh process so that its peak resident memory
// is its own. Prints one figure per line with its unit.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/libtorch.h"
#include "engine/base/process_runner.h"
#include "engine/base/usable_cores.h"
#include "engine/separation/apply.h"
#include "engine/separation/htdemucs_model.h"
#include "engine/separation/isolate.h"
#include "engine/separation/weight_file.h"
#include "support/files.h"
#include "support/locations.h"
#include "support/resources.h"
#include "support/scratch_dir.h"
#include "support/text_fields.h"

namespace {

using quorlen::bench::load_average;
using quorlen::bench::median;

using namespace quorlen::separation;

constexpr double AUDIO_SECONDS = 30.0;
constexpr double LONG_AUDIO_SECONDS = 300.0;
constexpr int MANY_THREADS = 8;
constexpr double ISOLATION_MEMORY_SECONDS = 2 * 3600.0;
constexpr int ISOLATION_MEMORY_RATE = 44100;  // the model's own

std::string model_path() { return quorlen::testing::shared_dir() + "/fixtures/htdemucs/full_random.th"; }

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Deterministic test signal: two detuned tones and a little noise per channel.
torch::Tensor test_signal(int rate, double seconds) {
  const auto n = static_cast<int64_t>(seconds * rate);
  torch::manual_seed(7);
  torch::Tensor t = torch::arange(n, torch::kFloat) / static_cast<double>(rate);
  return torch::stack({0.3 * torch::sin(2 * M_PI * 220.0 * t) + 0.05 * torch::randn({n}),
                       0.3 * torch::sin(2 * M_PI * 331.0 * t) + 0.05 * torch::randn({n})});
}

// Floating-point operations of one forward, from the model's own count.
double flops_per_segment(const HtdemucsConfig& c) {
  double total = 0;
  for (double f : forward_stage_flops(c)) total += f;
  return total;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

int measure(int threads, double seconds) {
  at::set_num_threads(threads);
  const HtdemucsModel model(load_htdemucs_package(model_path()));
  const int rate = model.config().samplerate;
  torch::Tensor mix = test_signal(rate, seconds);
  const auto [mean, scale] = normalisation_of(mix);
  mix = (mix - mean) / scale;

  ApplyOptions options;
  options.shift_offset = default_shift_offset(rate);
  int64_t segments = 0;
  options.on_progress = [&](const SeparationProgress& p) { segments += p.state == "start"; };
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  torch::Tensor out = apply_htdemucs(model, mix, options);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = process_cpu_seconds() - cpu_start;

  const double buffers_mb = static_cast<double>((mix.numel() + out.numel()) * 4) / (1024.0 * 1024.0);
  std::printf("separation_time: %.3f s\n", elapsed);
  std::printf("separation_cpu_time: %.3f s\n", cpu);
  std::printf("segments: %lld count\n", static_cast<long long>(segments));
  std::printf("concurrent_segments: %d count\n", concurrent_segments(threads, segments));
  std::printf("input_output_buffers: %.1f MB\n", buffers_mb);
  std::printf("peak_rss: %.1f MB\n", peak_rss_mb());
  return 0;
}

// "name: value unit" lines of a child's output.
std::map<std::string, double> figures(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const double v = std::strtod(line.c_str() + colon + 2, &end);
    if (end != line.c_str() + colon + 2) out[line.substr(0, colon)] = v;
  }
  return out;
}

// Voice isolation of `input` into `output` in this process.
int isolate(const std::string& input, const std::string& output) {
  const quorlen::testing::ScratchDir resources;
  quorlen::testing::make_resource_dir(resources.path(), "htdemucs.th");
  const auto start = std::chrono::steady_clock::now();
  quorlen::separation::isolate_voice(resources.path() + "/models", input, output, {});
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("isolation_time: %.3f s\n", elapsed);
  std::printf("peak_rss: %.1f MB\n", peak_rss_mb());
  return 0;
}

// A stereo 16-bit WAV of `seconds` at `rate`: two tones and a little noise,
// written block by block.
void write_long_recording(const std::string& path, int rate, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  quorlen::WavWriter writer(path, quorlen::WavEncoding::pcm16, 2, rate, frames);
  constexpr std::size_t BLOCK = 1 << 16;
  std::vector<int32_t> block;
  uint32_t noise = 12345;
  for (std::size_t f0 = 0; f0 < frames; f0 += BLOCK) {
    const std::size_t n = std::min(BLOCK, frames - f0);
    block.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(f0 + i) / rate;
      for (int c = 0; c < 2; ++c) {
        noise = noise * 1664525u + 1013904223u;
        const double r = static_cast<double>(noise >> 8) / (1u << 24) - 0.5;
        const double v = 0.3 * std::sin(2 * M_PI * (c == 0 ? 220.0 : 331.0) * t) + 0.05 * r;
        block[2 * i + static_cast<std::size_t>(c)] = static_cast<int32_t>(std::lround(v * 32767.0));
      }
    }
    writer.write(block.data(), n);
  }
  writer.finish();
}

// Peak memory of isolating a 2-hour recording, in a fresh process.
void isolation_memory(const std::string& self, int rate) {
  const quorlen::testing::ScratchDir scratch;
  const std::string input = scratch.file("long.wav"), output = scratch.file("long_vocal.wav");
  write_long_recording(input, rate, ISOLATION_MEMORY_SECONDS);
  const auto f = figures(quorlen::run_process({self, "isolate", input, output}).out);
  const double floats_mb = ISOLATION_MEMORY_SECONDS * rate * 2 * 4 / (1024.0 * 1024.0);
  std::printf(
      "isolation_%.0fh_stereo_%d_hz: %.1f s, peak_rss %.1f MB, %.2f x the recording as 32-bit floats "
      "(%.1f MB; load %s)\n",
      ISOLATION_MEMORY_SECONDS / 3600, rate, f.at("isolation_time"), f.at("peak_rss"), f.at("peak_rss") / floats_mb,
      floats_mb, load_average().c_str());
  std::fflush(stdout);
}

std::string cpuinfo_field(const std::string& cpuinfo, const std::string& name) {
  return quorlen::testing::field_value(cpuinfo, name).value_or("");
}

// Our separation in a fresh process: the child's figures.
std::map<std::string, double> run_ours(const std::string& self, int threads, double seconds) {
  return figures(quorlen::run_process({self, std::to_string(threads), std::to_string(seconds)}).out);
}

// The user's reference command on `wav`: its time in seconds.
double run_reference(const std::string& command, const std::string& wav, int threads) {
  const std::string n = std::to_string(threads);
  const auto start = std::chrono::steady_clock::now();
  const quorlen::ProcessOutput out = quorlen::run_process(
      {"env", "OMP_NUM_THREADS=" + n, "MKL_NUM_THREADS=" + n, "/bin/sh", "-c", command, "sh", wav, n});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto f = figures(out.out);
  const auto it = f.find("separation_time");
  return it != f.end() ? it->second : wall;
}

bool python_reference_installed() {
  try {
    quorlen::run_process({"python3", "-c", "import torch, demucs.apply"});
    return true;
  } catch (const quorlen::ProcessError&) {
    return false;
  }
}

int standard_set(const std::string& self, const char* reference) {
  const HtdemucsConfig config = load_htdemucs_package(model_path()).config;
  const int cores = static_cast<int>(quorlen::usable_cores());
  const int many = std::min(MANY_THREADS, cores);
  const char* repeats_env = std::getenv("QUORLEN_BENCH_REPEATS");
  const int repeats = std::max(1, repeats_env ? std::atoi(repeats_env) : 3);

  // Machine: peak = cores x FMA lanes x 2 operations x 2 FMA units x clock.
  const std::string cpuinfo = quorlen::testing::read_file_bytes("/proc/cpuinfo");
  std::string flags = " ";  // each flag between blanks
  flags.append(cpuinfo_field(cpuinfo, "flags")).append(" ");
  const int lanes = flags.find(" avx512f ") != std::string::npos ? 16
                    : flags.find(" fma ") != std::string::npos   ? 8
                                                                 : 4;
  const double ghz = std::atof(cpuinfo_field(cpuinfo, "cpu MHz").c_str()) / 1000.0;
  const double core_peak = lanes * 2.0 * 2.0 * ghz;
  std::printf("machine: %s, %d usable cores, %.2f GHz, %d-lane float FMA (%s)\n",
              cpuinfo_field(cpuinfo, "model name").c_str(), cores, ghz, lanes, lanes == 16 ? "AVX-512" : "AVX2");
  std::printf("peak_per_core: %.1f GFLOP/s (2 FMA units assumed)\n", core_peak);
  std::printf("load_average_before: %s\n", load_average().c_str());
  const double flops = flops_per_segment(config);
  std::printf("flops_per_segment: %.1f GFLOP (%.2f s segment)\n", flops / 1e9,
              static_cast<double>(config.training_length()) / config.samplerate);
  std::fflush(stdout);

  if (!reference) reference = std::getenv("QUORLEN_SEPARATION_REFERENCE");
  std::optional<std::string> wav;
  const quorlen::testing::ScratchDir scratch;
  if (reference && *reference) {
    wav = scratch.file("mix_30s.wav");
    torch::Tensor interleaved = test_signal(config.samplerate, AUDIO_SECONDS).t().contiguous();
    quorlen::write_wav24(*wav, {interleaved.data_ptr<float>(), static_cast<std::size_t>(interleaved.numel())}, 2,
                         config.samplerate);
  } else {
    std::printf(
        "reference_runner: none given (--reference CMD or QUORLEN_SEPARATION_REFERENCE); python3 with torch "
        "and demucs %s\n",
        python_reference_installed() ? "is installed" : "is not installed");
    std::printf("reference_comparison: skipped\n");
  }

  std::vector<double> ours1, ours_many, rss_many, ref1, ref_many, ratio_1_to_many, ratio_ref1, ratio_ref_many;
  std::vector<double> cpu_ratio, loads;
  double segments = 0;
  for (int r = 0; r < repeats; ++r) {
    // Alternate the order so that a change of load hits both sides alike.
    std::map<std::string, double> a, b;
    if (r % 2 == 0) {
      a = run_ours(self, 1, AUDIO_SECONDS);
      b = run_ours(self, many, AUDIO_SECONDS);
    } else {
      b = run_ours(self, many, AUDIO_SECONDS);
      a = run_ours(self, 1, AUDIO_SECONDS);
    }
    segments = a["segments"];
    ours1.push_back(a["separation_time"]);
    ours_many.push_back(b["separation_time"]);
    rss_many.push_back(b["peak_rss"]);
    ratio_1_to_many.push_back(a["separation_time"] / b["separation_time"]);
    cpu_ratio.push_back(b["separation_cpu_time"] / a["separation_cpu_time"]);
    std::printf("run_%d: ours_1_thread %.2f s (cpu %.2f s), ours_%d_threads %.2f s (cpu %.2f s, %d segments at once)",
                r + 1, ours1.back(), a["separation_cpu_time"], many, ours_many.back(), b["separation_cpu_time"],
                static_cast<int>(b["concurrent_segments"]));
    if (wav) {
      ref1.push_back(run_reference(reference, *wav, 1));
      ref_many.push_back(run_reference(reference, *wav, many));
      ratio_ref1.push_back(ours1.back() / ref1.back());
      ratio_ref_many.push_back(ours_many.back() / ref_many.back());
      std::printf(", reference_1_thread %.2f s, reference_%d_threads %.2f s", ref1.back(), many, ref_many.back());
    }
    const std::string load = load_average();
    loads.push_back(std::atof(load.c_str()));
    std::printf(", load %s\n", load.c_str());
    std::fflush(stdout);
  }
  const double load_min = *std::min_element(loads.begin(), loads.end());
  const double load_max = *std::max_element(loads.begin(), loads.end());

  const double total_flops = flops * segments;
  std::printf("audio: %.0f s stereo, %.0f segments\n", AUDIO_SECONDS, segments);
  std::printf("ours_1_thread_time: %.2f s (median of %d)\n", median(ours1), repeats);
  std::printf("ours_%d_threads_time: %.2f s (median of %d)\n", many, median(ours_many), repeats);
  std::printf("speedup_1_to_%d_threads: %.2f x (median of paired ratios; load %.1f-%.1f on %d cores)\n", many,
              median(ratio_1_to_many), load_min, load_max, cores);
  std::printf(
      "cpu_time_%d_threads_over_1_thread: %.2f x (median of paired ratios; 1.00: no work added by the "
      "threads)\n",
      many, median(cpu_ratio));
  std::printf("achieved_1_thread: %.1f GFLOP/s, %.0f %% of one core's peak\n", total_flops / median(ours1) / 1e9,
              100.0 * total_flops / median(ours1) / 1e9 / core_peak);
  std::printf("achieved_%d_threads: %.1f GFLOP/s, %.0f %% of %d cores' peak\n", many,
              total_flops / median(ours_many) / 1e9, 100.0 * total_flops / median(ours_many) / 1e9 / (core_peak * many),
              many);
  std::printf("goal_speedup_1_to_%d_at_least_5x: %s\n", many, median(ratio_1_to_many) >= 5.0 ? "met" : "not met");
  if (wav) {
    std::printf("reference_1_thread_time: %.2f s (median)\n", median(ref1));
    std::printf("reference_%d_threads_time: %.2f s (median)\n", many, median(ref_many));
    std::printf("ours_vs_reference_1_thread: %.2f x its time (median of paired ratios)\n", median(ratio_ref1));
    std::printf("ours_vs_reference_%d_threads: %.2f x its time (median of paired ratios)\n", many,
                median(ratio_ref_many));
    std::printf("goal_1_thread_at_most_0.5x_reference: %s\n", median(ratio_ref1) <= 0.5 ? "met" : "not met");
    std::printf("goal_%d_threads_at_most_0.25x_reference: %s\n", many,
                median(ratio_ref_many) <= 0.25 ? "met" : "not met");
  }
  std::printf("peak_rss_%d_threads_%.0fs: %.1f MB (median)\n", many, AUDIO_SECONDS, median(rss_many));
  const auto long_run = run_ours(self, many, LONG_AUDIO_SECONDS);
  std::printf("peak_rss_%d_threads_%.0fs: %.1f MB (input and output buffers %.1f MB of it)\n", many, LONG_AUDIO_SECONDS,
              long_run.at("peak_rss"), long_run.at("input_output_buffers"));
  std::printf("time_%d_threads_%.0fs: %.2f s\n", many, LONG_AUDIO_SECONDS, long_run.at("separation_time"));
  isolation_memory(self, ISOLATION_MEMORY_RATE);
  std::printf("load_average_after: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc >= 2 ? argv[1] : "";
  if (argc == 4 && first == "isolate") return isolate(argv[2], argv[3]);
  if (argc == 3 && first != "--reference" && first != "--isolation-memory")
    return measure(std::atoi(argv[1]), std::atof(argv[2]));
  const char* reference = argc == 3 ? argv[2] : nullptr;
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  if (first == "--isolation-memory") {
    isolation_memory(self, argc >= 3 ? std::atoi(argv[2]) : ISOLATION_MEMORY_RATE);
    return 0;
  }
  return standard_set(self, reference);
}
