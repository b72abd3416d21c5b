// Time from launch to "✅ Server started" of the windowless application
// (median of several runs), and how it splits: process start with the
// dynamic loading of LibTorch (launch to banner), engine construction with
// the speech model (measured here in-process), and the rest (port search,
// server start, readiness probe).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../tests/shell/app_harness.h"
#include "engine/quorlen.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  constexpr int RUNS = 5;
  quorlen::test::ScratchDir dir;
  quorlen::test::RecordingBrowser browser(dir.path() + "/browser");

  std::vector<double> ready_ms, banner_ms;
  for (int i = 0; i < RUNS; ++i) {
    quorlen::test::ChildApp::Options options;
    options.set_env = browser.environment();
    const auto t0 = Clock::now();
    quorlen::test::ChildApp app(options);
    if (!app.wait_for("╔", 60.0)) return 1;
    const auto t_banner = Clock::now();
    if (!app.wait_for_port(90.0)) {
      std::fprintf(stderr, "start-up failed:\n%s\n", app.output().c_str());
      return 1;
    }
    const auto t_ready = Clock::now();
    banner_ms.push_back(std::chrono::duration<double, std::milli>(t_banner - t0).count());
    ready_ms.push_back(std::chrono::duration<double, std::milli>(t_ready - t0).count());
    app.interrupt();
    app.wait_exit(10.0);
  }

  std::vector<double> model_ms;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = Clock::now();
    quorlen::Quorlen engine;
    model_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  const double ready = median(ready_ms), banner = median(banner_ms), model = median(model_ms);
  std::printf("launch_to_server_started_median %.1f ms\n", ready);
  std::printf("launch_to_banner_median %.1f ms\n", banner);
  std::printf("engine_construction_first %.1f ms\n", model_ms.front());
  std::printf("engine_construction_median %.1f ms\n", model);
  std::printf("rest_of_startup_median %.1f ms\n", std::max(0.0, ready - banner - model_ms.front()));
  return 0;
}
