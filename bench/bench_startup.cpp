// Time from launch to "✅ Server started" of the windowless application
// (median of several runs) against two references measured in the same run,
// the runs of all three taken in turn:
//   - the same start with LibTorch loaded first (the model runtime preloaded
//     into the process), the order in which the start-up used to pay for it;
//   - loading the model runtime alone (LibTorch's loading and static
//     initialisation) in a fresh process.
// Also how the start splits: launch to banner, and engine construction with
// the speech model (measured here in-process).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "engine/quorlen.h"
#include "engine/runtime/model_runtime.h"
#include "support/app_harness.h"
#include "support/locations.h"
#include "support/scratch_dir.h"

namespace {

using quorlen::bench::median;

using Clock = std::chrono::steady_clock;

constexpr const char* CHILD_ROLE = "QUORLEN_BENCH_STARTUP_ROLE";
constexpr const char* LOAD_RUNTIME = "load-model-runtime";
constexpr const char* LOADED = "model runtime loaded in ";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The child of the library-load reference: loads the model runtime, prints
// how long that took, and ends.
int load_model_runtime() {
  const auto t0 = Clock::now();
  quorlen::model_runtime();
  std::printf("%s%.1f ms\n", LOADED, ms_since(t0));
  std::fflush(stdout);
  return 0;
}

struct StartTimes {
  double banner_ms = 0, ready_ms = 0;
};

// One windowless start to "✅ Server started", then an interrupt.
bool time_start(const quorlen::testing::RecordingBrowser& browser, bool preload_runtime, StartTimes* out) {
  quorlen::testing::ChildApp::Options options;
  options.set_env = browser.environment();
  if (preload_runtime) options.set_env["LD_PRELOAD"] = quorlen::testing::build_dir() + "/libquorlen_models.so";
  const auto t0 = Clock::now();
  quorlen::testing::ChildApp app(options);
  if (!app.wait_for("╔", 60.0)) return false;
  out->banner_ms = ms_since(t0);
  if (!app.wait_for_port(90.0)) {
    std::fprintf(stderr, "start-up failed:\n%s\n", app.output().c_str());
    return false;
  }
  out->ready_ms = ms_since(t0);
  app.interrupt();
  app.wait_exit(10.0);
  return true;
}

// One fresh process that loads the model runtime: its own figure for the
// load, or a negative value on failure.
double time_runtime_load(const std::string& self) {
  quorlen::testing::ChildApp::Options options;
  options.executable = self;
  options.set_env[CHILD_ROLE] = LOAD_RUNTIME;
  quorlen::testing::ChildApp child(options);
  if (!child.wait_for(" ms\n", 60.0) || child.wait_exit(10.0) != 0) {
    std::fprintf(stderr, "loading the model runtime failed:\n%s\n", child.output().c_str());
    return -1.0;
  }
  const std::string out = child.output();
  const std::size_t at = out.find(LOADED);
  return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + std::string(LOADED).size());
}

}  // namespace

int main() {
  if (const char* role = std::getenv(CHILD_ROLE); role && std::string(role) == LOAD_RUNTIME)
    return load_model_runtime();

  constexpr int RUNS = 7;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  quorlen::testing::ScratchDir dir;
  quorlen::testing::RecordingBrowser browser(dir.path() + "/browser");
  std::printf("machine: %u cores, load average before %s\n", std::thread::hardware_concurrency(),
              load_average().c_str());

  std::vector<double> ready_ms, banner_ms, preloaded_ready_ms, runtime_load_ms;
  for (int i = 0; i < RUNS; ++i) {
    StartTimes now, preloaded;
    if (!time_start(browser, false, &now) || !time_start(browser, true, &preloaded)) return 1;
    const double load = time_runtime_load(self);
    if (load < 0) return 1;
    ready_ms.push_back(now.ready_ms);
    banner_ms.push_back(now.banner_ms);
    preloaded_ready_ms.push_back(preloaded.ready_ms);
    runtime_load_ms.push_back(load);
  }

  std::vector<double> engine_ms;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = Clock::now();
    quorlen::Quorlen engine;
    engine_ms.push_back(ms_since(t0));
  }

  const double ready = median(ready_ms), preloaded = median(preloaded_ready_ms), load = median(runtime_load_ms);
  std::printf("launch_to_server_started_median %.1f ms\n", ready);
  std::printf("launch_to_server_started_libtorch_preloaded_median %.1f ms\n", preloaded);
  std::printf("model_runtime_load_fresh_process_median %.1f ms\n", load);
  std::printf("ratio_startup_to_libtorch_preloaded_startup %.3f\n", ready / preloaded);
  std::printf("ratio_startup_to_model_runtime_load %.3f\n", ready / load);
  std::printf("launch_to_banner_median %.1f ms\n", median(banner_ms));
  std::printf("engine_construction_first %.1f ms\n", engine_ms.front());
  std::printf("engine_construction_median %.1f ms\n", median(engine_ms));
  std::printf("machine: load average after %s\n", load_average().c_str());
  return 0;
}
