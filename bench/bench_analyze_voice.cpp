// Voice analysis of a 10-minute recording over the real service (real
// speech model): synthesised sentences with pauses over low noise, 48 kHz
// mono 16-bit. Prints the request time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "bench_http_upload.h"
#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/resample.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/process_runner.h"
#include "engine/quorlen.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

int main() {
  const quorlen::testing::ScratchDir dir;
  int status = 0;
  try {
    const std::string voice = dir.file("voice.wav");
    quorlen::run_process({"espeak-ng", "-w", voice,
                          "Good evening. Here is the news. The council met today to discuss the new bridge, "
                          "and the weather will stay mild until the weekend."});
    const quorlen::DecodedAudio spoken =
        quorlen::resample(quorlen::to_mono(quorlen::decode_audio_file(voice)), 48000);

    quorlen::DecodedAudio rec;
    rec.frame_rate = 48000;
    rec.sample_width = spoken.sample_width;
    rec.channels = 1;
    const std::size_t target = 600u * 48000u;
    while (rec.samples.size() < target) {
      rec.samples.insert(rec.samples.end(), 48000 * 2, 0);  // 2 s pause
      rec.samples.insert(rec.samples.end(), spoken.samples.begin(), spoken.samples.end());
    }
    rec.samples.resize(target);
    std::mt19937 rng(1);
    const double full = std::ldexp(1.0, 8 * rec.sample_width - 1);
    std::normal_distribution<double> noise(0.0, 0.003 * full);
    for (int32_t& s : rec.samples)
      s = static_cast<int32_t>(std::clamp(std::round(s + noise(rng)), -full, full - 1));
    const std::string path = dir.file("ten_minutes.wav");
    quorlen::write_wav(rec, path);

    auto engine = std::make_shared<const quorlen::Quorlen>();
    quorlen::testing::TestServer server(engine);
    auto client = server.client();
    std::string body;
    const double request = quorlen::bench::seconds_of(
        [&] { body = quorlen::bench::post_file(*client, "/api/analyze-voice", "file", path, "ten_minutes.wav")->body; });
    std::printf("analyze_voice_request_10min_48k_mono: %.2f s\n", request);
    std::fprintf(stderr, "answer: %s\n", body.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
