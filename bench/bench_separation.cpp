// Speed and memory of the htdemucs runner with the full-size fixture model
// (random weights, pretrained configuration) on synthetic stereo 44.1 kHz.
//
//   bench_separation                      the standard set (see main)
//   bench_separation TORCH BLAS SECONDS   one measurement in this process, with
//                                         TORCH intra-op and BLAS threads
//
// "all cores" is measured twice: both pools at the core count, and the cores
// split between the two pools (they take turns, and an idle pool keeps
// spinning for a while, so two full-size pools compete for the same cores).
// Every measurement runs in a fresh process so that its peak resident memory
// is its own. Prints one figure per line with its unit.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "separation/apply.h"
#include "separation/htdemucs_model.h"
#include "separation/weight_file.h"

namespace {

using namespace quorlen::separation;

// OpenBLAS keeps its own thread pool; set it alongside LibTorch's when the
// library is the one behind BLAS.
void set_threads(int torch_threads, int blas_threads) {
  at::set_num_threads(torch_threads);
  using SetFn = void (*)(int);
  if (auto fn = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) fn(blas_threads);
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

int measure(int torch_threads, int blas_threads, double seconds) {
  set_threads(torch_threads, blas_threads);
  const HtdemucsModel model(
      load_htdemucs_package(std::string(QUORLEN_SHARED_DIR) + "/fixtures/htdemucs/full_random.th"));
  const int rate = model.config().samplerate;
  const auto n = static_cast<int64_t>(seconds * rate);

  // Deterministic test signal: two detuned tones and a little noise per channel.
  torch::manual_seed(7);
  torch::Tensor t = torch::arange(n, torch::kFloat) / static_cast<double>(rate);
  torch::Tensor mix = torch::stack({0.3 * torch::sin(2 * M_PI * 220.0 * t) + 0.05 * torch::randn({n}),
                                    0.3 * torch::sin(2 * M_PI * 331.0 * t) + 0.05 * torch::randn({n})});
  t = torch::Tensor();
  const auto [mean, scale] = normalisation_of(mix);
  mix = (mix - mean) / scale;

  ApplyOptions options;
  options.shift_offset = default_shift_offset(rate);
  int64_t segments = 0;
  options.on_progress = [&](const SeparationProgress& p) { segments += p.state == "start"; };
  const auto start = std::chrono::steady_clock::now();
  torch::Tensor out = apply_htdemucs(model, mix, options);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double buffers_mb = static_cast<double>((mix.numel() + out.numel()) * 4) / (1024.0 * 1024.0);
  std::printf("separation_time: %.2f s\n", elapsed);
  std::printf("segments: %lld count\n", static_cast<long long>(segments));
  std::printf("time_per_segment: %.2f s\n", elapsed / static_cast<double>(segments));
  std::printf("input_output_buffers: %.1f MB\n", buffers_mb);
  std::printf("peak_rss: %.1f MB\n", peak_rss_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) return measure(std::atoi(argv[1]), std::atoi(argv[2]), std::atof(argv[3]));

  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int half = std::max(1, cores / 2);
  struct Run {
    int torch_threads;
    int blas_threads;
    double seconds;
  };
  const std::vector<Run> runs = {
      {1, 1, 30.0}, {cores, cores, 30.0}, {half, half, 30.0}, {half, half, 300.0}};
  for (const Run& r : runs) {
    const std::string label = "torch_" + std::to_string(r.torch_threads) + "_blas_" +
                              std::to_string(r.blas_threads) + "_audio_" +
                              std::to_string(static_cast<int>(r.seconds)) + "s_";
    quorlen::ProcessOutput out =
        quorlen::run_process({self, std::to_string(r.torch_threads), std::to_string(r.blas_threads),
                              std::to_string(r.seconds)});
    std::size_t pos = 0;
    while (pos < out.out.size()) {
      const std::size_t end = out.out.find('\n', pos);
      const std::string line = out.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!line.empty()) std::printf("%s%s\n", label.c_str(), line.c_str());
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    std::fflush(stdout);
  }
  return 0;
}
