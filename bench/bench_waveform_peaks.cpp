// Waveform peaks of one hour of audio over the real service, against a
// plain decode of the same file by ffmpeg (`ffmpeg -i F -f null -`) in the
// same run, for a 60-minute 48 kHz stereo WAV and a 60-minute MP3.
//
// Prints, one per line: the machine and its load; the request with the file
// uploaded in it; the file stored once (POST /api/files) and the first
// request by its id; then QUORLEN_BENCH_REPEATS (default 5) pairs of a later
// request by id and an ffmpeg decode, run alternately in alternating order,
// whose median times and median ratio are the figures; last, the peaks of a
// 10 s stretch near the end (start_ms, end_ms, as the page asks for a close
// zoom) against the whole file's, both by id, in pairs as well.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_figures.h"
#include "bench_http_upload.h"
#include "engine/base/process_runner.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

using quorlen::bench::seconds_of;

namespace {

using quorlen::bench::load_average;
using quorlen::bench::median;

// POSTs the stored file `id` to the waveform endpoint.
void peaks_by_id(httplib::Client& client, const std::string& id) {
  auto res = client.Post("/api/waveform-peaks", httplib::MultipartFormDataItems{{"file_id", id, "", ""}});
  if (!res) throw std::runtime_error("no answer from /api/waveform-peaks");
  if (res->status != 200)
    throw std::runtime_error("/api/waveform-peaks answered " + std::to_string(res->status) + ": " + res->body);
}

// The same for the stretch [3300 s, 3310 s), each channel at 2880 buckets.
void stretch_by_id(httplib::Client& client, const std::string& id) {
  auto res = client.Post("/api/waveform-peaks", httplib::MultipartFormDataItems{{"file_id", id, "", ""},
                                                                                {"start_ms", "3300000", "", ""},
                                                                                {"end_ms", "3310000", "", ""},
                                                                                {"buckets", "2880", "", ""},
                                                                                {"channels", "each", "", ""}});
  if (!res || res->status != 200)
    throw std::runtime_error("the stretch's peaks failed: " + (res ? res->body : "no answer"));
}

void decode_null(const std::string& path) { quorlen::run_process({"ffmpeg", "-i", path, "-f", "null", "-"}); }

}  // namespace

int main() {
  const quorlen::testing::ScratchDir dir;
  const std::string wav = dir.file("hour.wav");
  const std::string mp3 = dir.file("hour.mp3");
  const char* repeats_env = std::getenv("QUORLEN_BENCH_REPEATS");
  const int repeats = std::max(1, repeats_env ? std::atoi(repeats_env) : 5);
  int status = 0;
  try {
    quorlen::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=3600:c=pink:r=48000:a=0.3",
                          "-ac", "2", "-c:a", "pcm_s16le", wav});
    quorlen::run_process({"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", mp3});

    std::printf(
        "machine: %u hardware threads, load average %s; one request at a time, ffmpeg with its default threads\n",
        std::thread::hardware_concurrency(), load_average().c_str());
    quorlen::testing::TestServer server;
    auto client = server.client();
    const struct {
      const char* label;
      std::string path;
    } files[] = {{"wav_48k_stereo_60min", wav}, {"mp3_60min", mp3}};
    for (const auto& f : files) {
      decode_null(f.path);  // the file in the page cache for both sides
      const double request =
          seconds_of([&] { quorlen::bench::post_file(*client, "/api/waveform-peaks", "file", f.path, "hour"); });

      std::string id;
      const double store = seconds_of([&] {
        auto res = quorlen::bench::post_file(*client, "/api/files", "file", f.path, "hour", 201);
        id = nlohmann::json::parse(res->body).at("file_id").get<std::string>();
      });
      const double first = seconds_of([&] { peaks_by_id(*client, id); });

      std::vector<double> later, decode, ratios;
      for (int r = 0; r < repeats; ++r) {
        double l = 0, d = 0;
        if (r % 2 == 0) {
          l = seconds_of([&] { peaks_by_id(*client, id); });
          d = seconds_of([&] { decode_null(f.path); });
        } else {
          d = seconds_of([&] { decode_null(f.path); });
          l = seconds_of([&] { peaks_by_id(*client, id); });
        }
        later.push_back(l);
        decode.push_back(d);
        ratios.push_back(l / d);
      }
      const double later_s = median(later), decode_s = median(decode);
      std::printf("ffmpeg_null_decode_%s: %.2f s\n", f.label, decode_s);
      std::printf("waveform_peaks_request_%s: %.2f s (the file uploaded with the request)\n", f.label, request);
      std::printf("waveform_peaks_over_ffmpeg_%s: %.2f x\n", f.label, request / decode_s);
      std::printf("file_store_upload_%s: %.2f s\n", f.label, store);
      std::printf("waveform_peaks_first_by_id_%s: %.2f s\n", f.label, first);
      std::printf("waveform_peaks_later_by_id_%s: %.2f s (median of %d)\n", f.label, later_s, repeats);
      std::printf("waveform_peaks_by_id_over_ffmpeg_%s: %.2f x (median of %d pairs; goal <= 1.2)\n", f.label,
                  median(ratios), repeats);
      std::printf("waveform_peaks_upload_and_first_over_later_by_id_%s: %.2f x\n", f.label, (store + first) / later_s);
      std::vector<double> stretch, stretch_ratios;
      for (int r = 0; r < repeats; ++r) {
        double st = 0, whole = 0;
        if (r % 2 == 0) {
          st = seconds_of([&] { stretch_by_id(*client, id); });
          whole = seconds_of([&] { peaks_by_id(*client, id); });
        } else {
          whole = seconds_of([&] { peaks_by_id(*client, id); });
          st = seconds_of([&] { stretch_by_id(*client, id); });
        }
        stretch.push_back(st);
        stretch_ratios.push_back(st / whole);
      }
      std::printf("waveform_stretch_10s_near_end_by_id_%s: %.3f s (median of %d)\n", f.label, median(stretch), repeats);
      std::printf("waveform_stretch_over_whole_file_by_id_%s: %.4f x (median of %d pairs)\n", f.label,
                  median(stretch_ratios), repeats);
      std::fflush(stdout);
    }
    std::printf("load_average_after: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
