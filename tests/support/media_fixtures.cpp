/*
 * Makes small media files by running command-line tools, except for the ramp, whose samples are
 * computed here and written directly, and reads stream facts back as parsed JSON.
 */
#include "support/media_fixtures.h"

#include "engine/base/process_runner.h"
#include "support/wav_bytes.h"

namespace quorlen::testing {

void run_tool(const std::vector<std::string>& argv) { quorlen::run_process(argv); }

nlohmann::json probe_streams(const std::string& path) {
  const auto out = quorlen::run_process({"ffprobe", "-v", "error", "-show_streams", "-of", "json", path});
  return nlohmann::json::parse(out.out).at("streams");
}

void make_ramp_wav(const std::string& path) {
  std::vector<int16_t> ramp(8000);
  // Runs from -16000 to 7999 * 4 - 16000 = 15996, within 16 bits; no two samples are equal, so a
  // value tells its position.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 4 - 16000);
  write_wav16(path, ramp, 8000, 1);
}

void make_voice_wav(const std::string& path) {
  run_tool({"espeak-ng", "-w", path, "Good evening, here is the news at nine."});
}

void make_clip_video(const std::string& path) {
  // The sine source is mono; "-ac 2" makes the stereo track from it.
  run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
            "sine=frequency=300:sample_rate=22050:duration=1", "-ac", "2", "-c:v", "mpeg4", "-c:a", "aac", "-shortest",
            path});
}

void make_song_mp3(const std::string& path) {
  run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-codec:a",
            "libmp3lame", path});
}

}  // namespace quorlen::testing
