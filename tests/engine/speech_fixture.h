// Synthesised speech recordings for the chain's tests and benchmarks:
// espeak-ng phrases separated by pauses of low noise, written as 16-bit PCM
// WAV without holding the whole recording in memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/audio_file.h"
#include "engine/base/process_runner.h"

namespace quorlen::testing {

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlen-test-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a scratch directory");
    path_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

struct SpeechSpec {
  int frame_rate = 48000;
  int channels = 1;
  double seconds = 8.0;        // total length
  double noise_dbfs = -58.0;   // RMS of the noise under everything
  double speech_gain_db = -8;  // gain on espeak-ng's output
  unsigned seed = 1;
};

inline const std::vector<std::string>& speech_phrases() {
  static const std::vector<std::string> phrases = {
      "The evening news begins with a report from the harbour.",
      "Seven ships arrived this morning carrying grain and timber.",
      "Local officials expect the weather to improve by Friday.",
      "In sports, the home team won its third match in a row.",
      "We now turn to the markets, where prices held steady.",
      "Thank you for watching, and good night from all of us.",
  };
  return phrases;
}

// Mono 16-bit phrases from espeak-ng at `frame_rate`, made in `dir`.
inline std::vector<std::vector<int16_t>> synth_phrases(const std::string& dir, int frame_rate) {
  std::vector<std::vector<int16_t>> out;
  int index = 0;
  for (const std::string& text : speech_phrases()) {
    std::string path = dir + "/phrase" + std::to_string(index++) + ".wav";
    run_process({"espeak-ng", "-s", "160", "-w", path, text});
    DecodedAudio audio = decode_audio_file(path);
    std::filesystem::remove(path);
    if (audio.frame_rate != frame_rate) audio = resample(audio, frame_rate);
    audio = to_mono(audio);
    std::vector<int16_t> samples(audio.samples.size());
    const int shift = 8 * audio.sample_width - 16;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(shift >= 0 ? audio.samples[i] >> shift : audio.samples[i] << -shift);
    }
    out.push_back(std::move(samples));
  }
  return out;
}

namespace detail {
inline void put_le(std::ofstream& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}
}  // namespace detail

// Writes a speech recording to `path`: pause, phrase, pause, phrase, ...
// cycling through the phrases until `spec.seconds`; pauses of 0.5-1.3 s.
// Channel k > 0 carries the speech at a slightly lower level and its own
// noise. Returns the frame count.
inline std::size_t write_speech_wav(const std::string& path, const SpeechSpec& spec, const std::string& scratch) {
  const auto phrases = synth_phrases(scratch, spec.frame_rate);
  const std::size_t total = static_cast<std::size_t>(spec.seconds * spec.frame_rate);
  const int ch = spec.channels;
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path);
  const uint32_t data_bytes = static_cast<uint32_t>(total * static_cast<std::size_t>(ch) * 2);
  out.write("RIFF", 4);
  detail::put_le(out, 36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  detail::put_le(out, 16, 4);
  detail::put_le(out, 1, 2);
  detail::put_le(out, static_cast<uint32_t>(ch), 2);
  detail::put_le(out, static_cast<uint32_t>(spec.frame_rate), 4);
  detail::put_le(out, static_cast<uint32_t>(spec.frame_rate * ch * 2), 4);
  detail::put_le(out, static_cast<uint32_t>(ch * 2), 2);
  detail::put_le(out, 16, 2);
  out.write("data", 4);
  detail::put_le(out, data_bytes, 4);

  std::mt19937 rng(spec.seed);
  std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, spec.noise_dbfs / 20.0));
  std::uniform_int_distribution<int> pause_ms(500, 1300);
  const double gain = std::pow(10.0, spec.speech_gain_db / 20.0);

  std::vector<int16_t> block;
  std::size_t written = 0;
  std::size_t phrase = 0;
  bool in_pause = true;
  while (written < total) {
    std::size_t len;
    const std::vector<int16_t>* voice = nullptr;
    if (in_pause) {
      len = static_cast<std::size_t>(pause_ms(rng)) * static_cast<std::size_t>(spec.frame_rate) / 1000;
    } else {
      voice = &phrases[phrase++ % phrases.size()];
      len = voice->size();
    }
    len = std::min(len, total - written);
    block.resize(len * static_cast<std::size_t>(ch));
    for (std::size_t i = 0; i < len; ++i) {
      double v = voice ? (*voice)[i] * gain : 0.0;
      for (int k = 0; k < ch; ++k) {
        double s = v * (k == 0 ? 1.0 : 0.8) + noise(rng);
        block[i * static_cast<std::size_t>(ch) + static_cast<std::size_t>(k)] =
            static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, s))));
      }
    }
    // WAV data are little-endian, as is every host this runs on.
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    written += len;
    in_pause = !in_pause;
  }
  if (!out) throw std::runtime_error("cannot write " + path);
  return total;
}

}  // namespace quorlen::testing
