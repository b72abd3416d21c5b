// Waveform peaks of one hour of audio over the real service, against a
// plain decode of the same file by ffmpeg in the same run.
// Prints, one per line: request time and ffmpeg decode time for a 60-minute
// 48 kHz stereo WAV and for a 60-minute MP3.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_http_upload.h"
#include "process_runner.h"
#include "test_server.h"

namespace fs = std::filesystem;

int main() {
  const fs::path dir = fs::temp_directory_path() / ("quorlen-bench-peaks-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string wav = (dir / "hour.wav").string();
  const std::string mp3 = (dir / "hour.mp3").string();
  int status = 0;
  try {
    quorlen::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "anoisesrc=d=3600:c=pink:r=48000:a=0.3", "-ac", "2", "-c:a", "pcm_s16le", wav});
    quorlen::run_process({"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", mp3});

    quorlen::testing::TestServer server;
    auto client = server.client();
    const struct {
      const char* label;
      std::string path;
    } files[] = {{"wav_48k_stereo_60min", wav}, {"mp3_60min", mp3}};
    for (const auto& f : files) {
      const double request = quorlen::bench::seconds_of(
          [&] { quorlen::bench::post_file(*client, "/api/waveform-peaks", "file", f.path, "hour"); });
      const double decode = quorlen::bench::seconds_of(
          [&] { quorlen::run_process({"ffmpeg", "-i", f.path, "-f", "null", "-"}); });
      std::printf("waveform_peaks_request_%s: %.2f s\n", f.label, request);
      std::printf("ffmpeg_null_decode_%s: %.2f s\n", f.label, decode);
      std::printf("waveform_peaks_over_ffmpeg_%s: %.2f x\n", f.label, request / decode);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
