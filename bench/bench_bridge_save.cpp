// Largest result the bridge's save_wav saves, under a real X display
// (DISPLAY must be set, e.g. xvfb-run). For each size: the page builds the
// file as a Blob and saves it through quorlenBridge.saveWav (chunked
// transfer), and as one bare Base64 text through a single message (the
// unchunked path). Prints seconds per save, or "failed".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "shell/window.h"
#include "support/locations.h"
#include "support/page_script.h"
#include "support/scratch_dir.h"

namespace {

using quorlen::testing::run_in_page;
using quorlen::testing::spin_until;

class AnsweringHost : public quorlen::shell::GtkNativeHost {
 public:
  using GtkNativeHost::GtkNativeHost;
  std::string target;
  void folder_dialog(quorlen::shell::PathsCallback done) override { done({}); }
  void save_dialog(const std::string&, const std::string&, quorlen::shell::PathsCallback done) override {
    quorlen::shell::post_to_main([done, t = target] { done({t}); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (quorlen::shell::init_toolkit()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  quorlen::testing::ScratchDir dir;
  quorlen::shell::AppWindow window(quorlen::testing::source_dir() + "/web/loading.html");
  auto owned = std::make_unique<AnsweringHost>(window);
  AnsweringHost& host = *owned;
  window.set_native_host(std::move(owned));
  bool loaded = false;
  window.on_load_finished([&](const std::string&) { loaded = true; });
  spin_until([&] { return loaded; }, 20.0);
  host.target = dir.path() + "/out.wav";

  // 60 minutes of 48 kHz 24-bit mono: 518,400,000 bytes of samples + header.
  std::vector<long> sizes = {16L << 20, 64L << 20, 256L << 20, 518400044L};
  if (argc > 1) sizes = {std::atol(argv[1])};
  const std::string fill = "const a = new Uint8Array(n); for (let i = 0; i < n; i += 4096) a[i] = i & 255;";
  for (long n : sizes) {
    const std::string mb = std::to_string(n / 1e6);
    for (const char* how : {"blob_chunked", "base64_text_chunked", "base64_text_single_message"}) {
      std::filesystem::remove(host.target);
      std::string js = "const n = " + std::to_string(n) + ";" + fill;
      if (std::string(how) == "blob_chunked") {
        js += "return await quorlenBridge.saveWav('x.wav', new Blob([a]));";
      } else {
        js +=
            "const b64 = await new Promise((res) => { const r = new FileReader(); r.onload = () => "
            "res(r.result.slice(r.result.indexOf(',') + 1)); r.readAsDataURL(new Blob([a])); });";
        if (std::string(how) == "base64_text_chunked") {
          js += "return await quorlenBridge.saveWav('x.wav', b64);";
        } else {
          js +=
              "window.postMessage({'quorlen-bridge': 'call', message: {id: 'single', op: 'call', name: "
              "'save_wav', args: ['x.wav', b64]}}, '*'); return 'posted';";
        }
      }
      const auto t0 = std::chrono::steady_clock::now();
      std::string result = run_in_page(window.web_view(), js, 300.0);
      if (std::string(how) == "base64_text_single_message") {
        // The answer goes to _settle of an id the wrapper does not know;
        // success is the file arriving with the right size.
        spin_until(
            [&] {
              std::error_code ec;
              return std::filesystem::file_size(host.target, ec) == static_cast<std::uintmax_t>(n);
            },
            120.0);
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::error_code ec;
      const bool ok = std::filesystem::file_size(host.target, ec) == static_cast<std::uintmax_t>(n);
      if (ok) {
        std::printf("save_wav_%s_%s_MB %.2f s\n", how, mb.c_str(), s);
      } else {
        std::printf("save_wav_%s_%s_MB failed (%s)\n", how, mb.c_str(), result.substr(0, 120).c_str());
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
