/*
 * Builds speech recordings by running espeak-ng once per phrase, converting the results to mono
 * 16-bit samples, and mixing them with generated noise. The phrases are held in memory, while the
 * recording itself goes out one pause or phrase at a time. One random generator, seeded from the
 * recipe, supplies both pause lengths and noise, so the order of draws affects the output.
 */
#include "support/speech_fixture.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "engine/audio/decode.h"
#include "engine/audio/pcm.h"
#include "engine/audio/resample.h"
#include "engine/base/process_runner.h"
#include "support/wav_bytes.h"

namespace quorlen::testing {

const std::vector<std::string>& speech_phrases() {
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

std::vector<std::vector<int16_t>> synth_phrases(const std::string& dir, int frame_rate) {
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
    // Bits to drop to reach 16: a sample width of 3 gives 8 (shift right), 2 gives 0, and 1 gives
    // -8, which becomes a left shift by 8.
    const int shift = 8 * audio.sample_width - 16;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(shift >= 0 ? audio.samples[i] >> shift : audio.samples[i] << -shift);
    }
    out.push_back(std::move(samples));
  }
  return out;
}

std::size_t write_speech_wav(const std::string& path, const SpeechRecipe& recipe, const std::string& scratch) {
  const auto phrases = synth_phrases(scratch, recipe.frame_rate);
  // The fraction of a frame is cut off: 8.0 s at 48000 gives 384000 frames.
  const std::size_t total = static_cast<std::size_t>(recipe.seconds * recipe.frame_rate);
  const int ch = recipe.channels;
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path);
  // The length is settled before any audio is made, so the header can go first and needs no
  // patching later.
  const std::string header = wav16_header(ch, recipe.frame_rate, total);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));

  std::mt19937 rng(recipe.seed);
  // The level becomes a standard deviation in sample units: -58 dBFS gives 32768 * 10^-2.9, about
  // 41.
  std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, recipe.noise_dbfs / 20.0));
  std::uniform_int_distribution<int> pause_ms(500, 1300);
  const double gain = std::pow(10.0, recipe.speech_gain_db / 20.0);

  std::vector<int16_t> block;
  std::size_t written = 0;
  std::size_t phrase = 0;
  bool in_pause = true;
  while (written < total) {
    std::size_t len;
    const std::vector<int16_t>* voice = nullptr;
    if (in_pause) {
      // Counts frames, not samples: a 500 ms pause at 48000 is 24000 frames.
      len = static_cast<std::size_t>(pause_ms(rng)) * static_cast<std::size_t>(recipe.frame_rate) / 1000;
    } else {
      voice = &phrases[phrase++ % phrases.size()];
      len = voice->size();
    }
    // The last pause or phrase is cut short so that the data match the frame count in the header.
    len = std::min(len, total - written);
    block.resize(len * static_cast<std::size_t>(ch));
    for (std::size_t i = 0; i < len; ++i) {
      double v = voice ? (*voice)[i] * gain : 0.0;
      for (int k = 0; k < ch; ++k) {
        // Noise is drawn separately for every channel, also during pauses, where v is 0.
        double s = v * (k == 0 ? 1.0 : 0.8) + noise(rng);
        // Clamped before rounding and narrowing, so loud speech plus noise clips instead of
        // wrapping round.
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
