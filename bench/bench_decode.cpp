// Decoding speed of the audio-file layer against `ffmpeg -i FILE -f null -`
// on the same files: a 60-minute 48 kHz stereo 16-bit WAV and a 60-minute
// MP3, generated with ffmpeg into a scratch directory that is removed at the
// end. Prints one figure per line with its unit.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/audio/decode.h"
#include "engine/base/process_runner.h"
#include "support/scratch_dir.h"

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double time_ffmpeg_null(const std::string& path) {
  const auto t0 = Clock::now();
  quorlen::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  return seconds_since(t0);
}

double time_decode(const std::string& path, std::size_t& frames) {
  const auto t0 = Clock::now();
  const quorlen::DecodedAudio a = quorlen::decode_audio_file(path);
  const double s = seconds_since(t0);
  frames = a.frame_count();
  return s;
}

}  // namespace

int main() {
  const quorlen::testing::ScratchDir scratch;  // removed however the program leaves main
  const std::string wav = scratch.file("60min.wav");
  const std::string mp3 = scratch.file("60min.mp3");
  // Speech-like material is not needed for decoding speed: a tone plus noise.
  const std::string source = "sine=frequency=220:sample_rate=48000:duration=3600";
  const std::string noise = "anoisesrc=sample_rate=48000:amplitude=0.05:duration=3600";
  auto t0 = Clock::now();
  quorlen::run_process({"ffmpeg",
                        "-nostdin",
                        "-v",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        source,
                        "-f",
                        "lavfi",
                        "-i",
                        noise,
                        "-filter_complex",
                        "[0][1]amix=inputs=2,aformat=channel_layouts=stereo",
                        "-ar",
                        "48000",
                        "-c:a",
                        "pcm_s16le",
                        wav});
  quorlen::run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", mp3});
  std::printf("decode_generation_time %.1f s\n", seconds_since(t0));

  struct Case {
    const char* name;
    const std::string& path;
  };
  for (const Case& c : {Case{"wav_60min_48k_stereo", wav}, Case{"mp3_60min", mp3}}) {
    std::size_t frames = 0;
    time_ffmpeg_null(c.path);  // warm the page cache for both readers
    const double ours = time_decode(c.path, frames);
    const double theirs = time_ffmpeg_null(c.path);
    std::printf("decode_%s_frames %zu frames\n", c.name, frames);
    std::printf("decode_%s_quorlen %.3f s\n", c.name, ours);
    std::printf("decode_%s_ffmpeg_null %.3f s\n", c.name, theirs);
    std::printf("decode_%s_ratio_quorlen_over_ffmpeg %.2f x\n", c.name, ours / theirs);
  }
  return 0;
}
