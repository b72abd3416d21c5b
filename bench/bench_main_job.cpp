// The processing job over the real service (upload, job, result), against
// the two ffmpeg runs of the chain alone on the same input: the filter run
// from the staged recording and a limiter run to 48 kHz 24-bit. Each job is
// paired with the ffmpeg runs next to it (alternating which goes first),
// and the median of the pairs' ratios is the figure.
//
// The delivered files of one run are compared with each other, and, given
// QUORLEN_BENCH_COMPARE=<dir>, with the files another build of this bench
// kept there (QUORLEN_BENCH_KEEP=<dir>), byte for byte except the
// origination date and time of the bext chunk (the moment of writing).
//
// Usage: bench_main_job [minutes...]   (default: 1 10 60)
// QUORLEN_BENCH_REPEATS: pairs per length (default 3). QUORLEN_BENCH_BITS
// sends the recording as a 24-bit (24) or 32-bit integer (32) WAV, a float
// WAV (f32) or a 192 kbit/s MP3 (mp3); default 16, the recording as made.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_figures.h"
#include "bench_http_upload.h"
#include "engine/audio/decode.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/process_runner.h"
#include "engine/chains/filter_text.h"
#include "engine/loudness/loudness.h"
#include "engine/quorlen.h"
#include "support/scratch_dir.h"
#include "support/speech_fixture.h"
#include "support/test_server.h"

namespace {

using quorlen::bench::median;

// The staged recording and the filter text of a job with the endpoint's
// default fields (all amounts 0, -23 LUFS): the chain's own measurements.
std::string stage_input(const quorlen::Quorlen& engine, const std::string& input, const std::string& staged_path) {
  quorlen::DecodedAudio decoded = quorlen::decode_audio_file(input);
  const auto regions = engine._detect_speech(decoded);
  quorlen::SampleBuffer data = engine._segment_to_float_array(decoded, true);
  const quorlen::SpeechMask speech = quorlen::Quorlen::_regions_to_mask(regions, data.shape.back(), decoded.frame_rate);
  quorlen::SpeechMask pauses = speech;
  pauses.flip();
  const double floor_db = quorlen::Quorlen::_measure_rms_db(quorlen::Quorlen::_masked(data, pauses));
  const double lufs =
      engine._measure_array_loudness(quorlen::Quorlen::_masked(data, speech), decoded.frame_rate, decoded.channels);
  const double pre_gain = std::isfinite(lufs) ? quorlen::Quorlen::STAGING_LUFS - lufs : 0.0;
  const float factor = static_cast<float>(std::pow(10.0, pre_gain / 20.0));
  quorlen::FloatAudio staged;
  staged.frame_rate = decoded.frame_rate;
  staged.channels = decoded.channels;
  staged.samples.resize(decoded.samples.size());
  const float inv = std::ldexp(1.0f, -(8 * decoded.sample_width - 1));
  for (std::size_t i = 0; i < staged.samples.size(); ++i)
    staged.samples[i] = static_cast<float>(decoded.samples[i]) * inv * factor;
  quorlen::WavWriter writer(staged_path, quorlen::WavEncoding::float32, staged.channels, staged.frame_rate,
                            staged.frame_count());
  writer.write(staged.samples.data(), staged.frame_count());
  writer.finish();
  return quorlen::voice_filter_chain(floor_db, pre_gain, 0.0, 0.0, 0.0);
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of a delivered WAV file with the bext chunk's origination date
// and time (the moment the file was written) blanked.
std::string comparable(std::string wav) {
  std::size_t pos = 12;
  while (pos + 8 <= wav.size()) {
    uint32_t len = 0;
    std::memcpy(&len, wav.data() + pos + 4, 4);
    if (wav.compare(pos, 4, "bext") == 0 && len >= 338)
      std::fill_n(wav.begin() + static_cast<std::ptrdiff_t>(pos + 8 + 320), 18, '-');
    if (wav.compare(pos, 4, "data") == 0) break;
    pos += 8 + len + (len & 1);
  }
  return wav;
}

// One processing job over HTTP, from the upload to the last byte of the
// result (read as a browser reads it, see get_body); the result's bytes go
// to `body`.
double run_job(httplib::Client& client, int port, const std::string& token, const std::string& input,
               std::string& body) {
  return quorlen::bench::seconds_of([&] {
    const auto started =
        quorlen::bench::post_file(client, "/api/process-voice/start", "file", input, "speech.wav", 202);
    const std::string id = nlohmann::json::parse(started->body).at("job_id");
    // When each stage text was first seen (stderr: where the time goes).
    const auto t0 = std::chrono::steady_clock::now();
    std::string stage;
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    for (;;) {
      const auto status = client.Get(("/api/jobs/" + id + "/status").c_str());
      if (!status || status->status != 200) throw std::runtime_error("status request failed");
      const nlohmann::json answer = nlohmann::json::parse(status->body);
      const std::string state = answer.value("status", "");
      const std::string now_stage = answer.value("stage", "");
      if (now_stage != stage) {
        stage = now_stage;
        std::fprintf(stderr, "    %7.2f s  %s\n", since(), stage.c_str());
      }
      if (state == "done") {
        std::fprintf(stderr, "    %7.2f s  job done\n", since());
        break;
      }
      if (state != "running") throw std::runtime_error("job ended: " + status->body);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    body = quorlen::bench::get_body(port, "/api/jobs/" + id + "/result", "X-App-Token", token);
    std::fprintf(stderr, "    %7.2f s  result received\n", since());
  });
}

// ffmpeg's encoder options for a source format named as QUORLEN_BENCH_BITS;
// none for 16 (the recording as made) or an unknown name.
std::vector<std::string> source_encoding(const std::string& bits) {
  if (bits == "24") return {"-c:a", "pcm_s24le"};
  if (bits == "32") return {"-c:a", "pcm_s32le"};
  if (bits == "f32") return {"-c:a", "pcm_f32le"};
  if (bits == "mp3") return {"-c:a", "libmp3lame", "-b:a", "192k"};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> minutes;
  for (int i = 1; i < argc; ++i) minutes.push_back(std::atof(argv[i]));
  if (minutes.empty()) minutes = {1, 10, 60};
  const char* repeats_env = std::getenv("QUORLEN_BENCH_REPEATS");
  const int repeats = std::max(1, repeats_env ? std::atoi(repeats_env) : 3);
  const char* keep_dir = std::getenv("QUORLEN_BENCH_KEEP");
  const char* compare_dir = std::getenv("QUORLEN_BENCH_COMPARE");
  const char* bits_env = std::getenv("QUORLEN_BENCH_BITS");
  const std::string bits = bits_env ? bits_env : "16";
  const std::vector<std::string> encoding = source_encoding(bits);
  if (encoding.empty() && bits != "16") {
    std::fprintf(stderr, "QUORLEN_BENCH_BITS: 16, 24, 32, f32 or mp3, not %s\n", bits.c_str());
    return 2;
  }
  int status = 0;
  try {
    auto engine = std::make_shared<const quorlen::Quorlen>();
    quorlen::testing::TestServer server(engine);
    auto client = server.client();
    client->set_read_timeout(3600);
    client->set_write_timeout(3600);
    for (const double m : minutes) {
      const quorlen::testing::ScratchDir dir;
      quorlen::testing::SpeechRecipe recipe;
      recipe.seconds = m * 60.0;
      std::string input = dir.file("speech.wav");
      quorlen::testing::write_speech_wav(input, recipe, dir.path());
      if (!encoding.empty()) {
        const std::string made = input;
        input = dir.file("speech_" + bits + (bits == "mp3" ? ".mp3" : ".wav"));
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-i", made};
        command.insert(command.end(), encoding.begin(), encoding.end());
        command.push_back(input);
        quorlen::run_process(command);
      }
      std::string label = std::to_string(static_cast<int>(m)) + "min";
      if (bits == "24" || bits == "32")
        label += "_" + bits + "bit";
      else if (bits != "16")
        label += "_" + bits;
      const std::string staged = dir.file("staged.wav");
      const std::string chain = stage_input(*engine, input, staged);

      auto run_ffmpeg = [&] {
        return quorlen::bench::seconds_of([&] {
          quorlen::run_process(
              quorlen::ffmpeg_command({staged}, {"-af", chain, "-c:a", "pcm_f32le", dir.file("dsp.wav")}));
          quorlen::run_process(
              quorlen::ffmpeg_command({dir.file("dsp.wav")}, {"-af", quorlen::limiter_filter(-2.0), "-ar", "48000",
                                                              "-acodec", "pcm_s24le", dir.file("limited.wav")}));
        });
      };
      std::vector<double> jobs, ffmpegs, ratios;
      std::string first_body;
      bool same_in_run = true;
      for (int r = 0; r < repeats; ++r) {
        std::string body;
        double job = 0, ff = 0;
        if (r % 2 == 0) {
          job = run_job(*client, server.port, server.service.APP_TOKEN, input, body);
          ff = run_ffmpeg();
        } else {
          ff = run_ffmpeg();
          job = run_job(*client, server.port, server.service.APP_TOKEN, input, body);
        }
        if (r == 0)
          first_body = body;
        else
          same_in_run = same_in_run && comparable(body) == comparable(first_body);
        jobs.push_back(job);
        ffmpegs.push_back(ff);
        ratios.push_back(job / ff);
        std::fprintf(stderr, "  %s run %d: job %.2f s, ffmpeg runs %.2f s, ratio %.3f\n", label.c_str(), r + 1, job, ff,
                     ratios.back());
      }
      std::printf("main_job_http_%s %.2f s (median of %d)\n", label.c_str(), median(jobs), repeats);
      std::printf("ffmpeg_runs_%s %.2f s (median of %d)\n", label.c_str(), median(ffmpegs), repeats);
      std::printf("main_job_over_ffmpeg_runs_%s %.3f x (median of %d paired runs)\n", label.c_str(), median(ratios),
                  repeats);
      std::printf("delivered_bytes_same_in_run_%s %s\n", label.c_str(), same_in_run ? "yes" : "NO");
      const std::string name = "main_job_" + label + ".wav";
      if (keep_dir) {
        std::ofstream(std::string(keep_dir) + "/" + name, std::ios::binary) << first_body;
      }
      if (compare_dir) {
        const bool same = comparable(read_bytes(std::string(compare_dir) + "/" + name)) == comparable(first_body);
        std::printf("delivered_bytes_same_as_reference_%s %s\n", label.c_str(), same ? "yes" : "NO");
        if (!same) status = 1;
      }
      if (!same_in_run) status = 1;
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
