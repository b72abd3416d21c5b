// Voice analysis of a 10-minute recording over the real service (real
// speech model): synthesised sentences with pauses over low noise, 48 kHz
// mono 16-bit. Prints the request with the upload, then
// QUORLEN_BENCH_REPEATS (default 5) pairs, in alternating order, of the
// request for the stored file (file_id) and its reference in the same
// process: the file decoded whole and its speech detected, nothing else;
// the median ratio is the figure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_http_upload.h"
#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/resample.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/process_runner.h"
#include "engine/quorlen.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

// Builds one noisy recording on disk, then measures the same analysis along two paths that share a
// single engine object: through HTTP to a test server, and by direct calls. The recording must be
// written before either upload, and the second upload must succeed first, since its id feeds each
// timed request by id. The reference reads the local file instead. An exception derived from
// std::exception, such as a failed request, ends the run with exit status 1, and the scratch
// directory outlives the try block.
int main() {
  const quorlen::testing::ScratchDir dir;
  int status = 0;
  try {
    const std::string voice = dir.file("voice.wav");
    quorlen::run_process({"espeak-ng", "-w", voice,
                          "Good evening. Here is the news. The council met today to discuss the new bridge, "
                          "and the weather will stay mild until the weekend."});
    const quorlen::DecodedAudio spoken = quorlen::resample(quorlen::to_mono(quorlen::decode_audio_file(voice)), 48000);

    quorlen::DecodedAudio rec;
    rec.frame_rate = 48000;
    rec.sample_width = spoken.sample_width;
    rec.channels = 1;
    const std::size_t target = 600u * 48000u;
    // Each pass adds 96,000 zeros before the speech, so the loop ends even if the speech is empty;
    // the last pass may overshoot 28,800,000 samples, and the resize cuts it back.
    while (rec.samples.size() < target) {
      rec.samples.insert(rec.samples.end(), 48000 * 2, 0);  // 2 s pause
      rec.samples.insert(rec.samples.end(), spoken.samples.begin(), spoken.samples.end());
    }
    rec.samples.resize(target);
    // The fixed seed gives the same noise sequence on every run of one build, so figures stay
    // comparable.
    std::mt19937 rng(1);
    // Full scale follows the sample width in bytes: 2 gives 32768, so the noise deviates by about
    // 98 steps and sums are clamped to -32768..32767 before the cast.
    const double full = std::ldexp(1.0, 8 * rec.sample_width - 1);
    std::normal_distribution<double> noise(0.0, 0.003 * full);
    for (int32_t& s : rec.samples) s = static_cast<int32_t>(std::clamp(std::round(s + noise(rng)), -full, full - 1));
    const std::string path = dir.file("ten_minutes.wav");
    quorlen::write_wav(rec, path);

    auto engine = std::make_shared<const quorlen::Quorlen>();
    quorlen::testing::TestServer server(engine);
    auto client = server.client();
    const char* repeats_env = std::getenv("QUORLEN_BENCH_REPEATS");
    // Text that is not a number reads as 0 and is raised to 1, so the medians below never see an
    // empty list.
    const int repeats = std::max(1, repeats_env ? std::atoi(repeats_env) : 5);
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("machine: %u hardware threads, load average %s; one request at a time\n",
                std::thread::hardware_concurrency(), load.c_str());
    std::string body;
    const double request = quorlen::bench::seconds_of([&] {
      body = quorlen::bench::post_file(*client, "/api/analyze-voice", "file", path, "ten_minutes.wav")->body;
    });
    std::printf("analyze_voice_request_10min_48k_mono: %.2f s (the file uploaded with the request)\n", request);
    std::fprintf(stderr, "answer: %s\n", body.c_str());

    auto stored = quorlen::bench::post_file(*client, "/api/files", "file", path, "ten_minutes.wav", 201);
    const std::string id = nlohmann::json::parse(stored->body).at("file_id").get<std::string>();
    auto by_id = [&] {
      // Without this check a quickly refused request would count as a fast analysis.
      auto res = client->Post("/api/analyze-voice", httplib::MultipartFormDataItems{{"file_id", id, "", ""}});
      if (!res || res->status != 200) throw std::runtime_error("analysis by id failed");
    };
    std::size_t regions = 0;
    auto reference = [&] { regions = engine->_detect_speech(quorlen::decode_audio_file(path)).size(); };
    std::vector<double> ours, refs, ratios;
    for (int r = 0; r < repeats; ++r) {
      double a = 0, b = 0;
      // Swapping the order keeps a steady drift in machine load from always favouring the same
      // side.
      if (r % 2 == 0) {
        a = quorlen::bench::seconds_of(by_id);
        b = quorlen::bench::seconds_of(reference);
      } else {
        b = quorlen::bench::seconds_of(reference);
        a = quorlen::bench::seconds_of(by_id);
      }
      ours.push_back(a);
      refs.push_back(b);
      // Dividing within a pair compares neighbouring runs: times 2/1, 3/3 and 4/2 give a median
      // ratio of 2, while the medians 3 and 2 would give 1.5.
      ratios.push_back(a / b);
    }
    // Takes a copy, so sorting leaves the caller's run order intact.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("decode_and_detect_10min_48k_mono: %.3f s (median of %d; %zu regions)\n", median(refs), repeats,
                regions);
    std::printf("analyze_voice_by_id_10min_48k_mono: %.3f s (median of %d)\n", median(ours), repeats);
    // The goal is only printed; exceeding it does not change the exit status.
    std::printf("analyze_voice_over_decode_and_detect_10min: %.2f x (median of %d pairs; goal <= 1.3)\n",
                median(ratios), repeats);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
