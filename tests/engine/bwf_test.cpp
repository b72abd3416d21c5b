// Broadcast WAV: the bext chunk's layout, its fields read back by our reader
// and by libsndfile, FFmpeg and SoX still reading the file, and the sample
// data left byte for byte as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>

#include "audio_test_support.h"
#include "engine/audio/decode.h"
#include "engine/audio/wav_writer.h"
#include "engine/base/process_runner.h"
#include "engine/loudness/bwf.h"
#include "engine/loudness/loudness_report.h"
#include "engine/loudness/loudness_stats.h"
#include "support/files.h"
#include "support/text_fields.h"
#include "support/wav_bytes.h"

namespace quorlen {
namespace {

using testing::field_word;
using testing::read_file_bytes;
using testing::ScratchDir;

// The bytes of the file from the data chunk's header to the end.
std::string data_onwards(const std::string& path) {
  const std::string bytes = read_file_bytes(path);
  const std::optional<std::size_t> at = testing::find_chunk(bytes, "data");
  return at ? bytes.substr(*at) : std::string();
}

// A delivered-looking file: FFmpeg's 48 kHz 24-bit WAV (extensible format
// chunk and a LIST chunk before the data), 1 kHz at -20 dBFS then -30 dBFS.
std::string ffmpeg_wav(const ScratchDir& dir, int channels) {
  std::string path = dir.file("delivered" + std::to_string(channels) + ".wav");
  run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "sine=frequency=1000:duration=8:sample_rate=48000,volume='if(lt(t,4),0.1,0.0316)':eval=frame", "-ac",
               std::to_string(channels), "-c:a", "pcm_s24le", path});
  return path;
}

LoudnessReport report_of(const std::string& path) {
  const LoudnessStats stats = measure_file_loudness_stats(path);
  ReportTarget target;
  target.rule = "ebu_r128";
  target.measure = MEASURE_PROGRAMME;
  target.true_peak_dbtp = -1.0;
  return make_loudness_report(stats, stats, target);
}

int16_t word_of(double value) { return bext_loudness_word(value); }

TEST(BroadcastWav, ChunkLayoutAndLoudnessWords) {
  BextFields f;
  f.description = "Интервью Щукина.wav; rule ebu_r128";
  f.originator = "Quorlen";
  f.origination_date = "2026-12-18";
  f.origination_time = "20:30:05";
  f.time_reference = 0x123456789ull;
  f.loudness_value = -23.004;
  f.loudness_range = 6.125;  // ties go to even: 612
  f.max_true_peak_level = -1.0;
  f.coding_history = "A=PCM,F=48000,W=24,M=mono,T=Quorlen\r\n";  // 37 bytes: one pad byte
  const std::string chunk = bext_chunk(f);
  ASSERT_EQ(chunk.size(), 8u + 602u + 37u + 1u);
  EXPECT_EQ(chunk.substr(0, 4), "bext");
  EXPECT_EQ(static_cast<unsigned char>(chunk[4]) | static_cast<unsigned char>(chunk[5]) << 8, 640);
  const std::string body = chunk.substr(8);
  EXPECT_EQ(body.substr(0, 38), std::string("Interviu Shchukina.wav; rule ebu_r128\0", 38));
  EXPECT_EQ(body.substr(256, 8), std::string("Quorlen\0", 8));
  EXPECT_EQ(body.substr(320, 18), "2026-12-1820:30:05");
  EXPECT_EQ(body.substr(338, 8), std::string("\x89\x67\x45\x23\x01\x00\x00\x00", 8));
  EXPECT_EQ(body.substr(346, 2), std::string("\x02\x00", 2));
  auto word = [&](std::size_t at) {
    return static_cast<int16_t>(static_cast<unsigned char>(body[at]) | static_cast<unsigned char>(body[at + 1]) << 8);
  };
  EXPECT_EQ(word(412), -2300);
  EXPECT_EQ(word(414), 612);
  EXPECT_EQ(word(416), -100);
  EXPECT_EQ(word(418), 0x7FFF);  // not measured
  EXPECT_EQ(word(420), 0x7FFF);
  EXPECT_EQ(body.substr(422, 180), std::string(180, '\0'));
  EXPECT_EQ(body.substr(602, 37), f.coding_history);

  EXPECT_EQ(word_of(-std::numeric_limits<double>::infinity()), 0x7FFF);
  EXPECT_EQ(word_of(std::nan("")), 0x7FFF);
  EXPECT_EQ(word_of(400.0), 0x7FFE);  // beyond the range: the largest measured value
  EXPECT_EQ(word_of(-400.0), -32768);
  EXPECT_EQ(word_of(-0.005), 0);  // -0.5 hundredths: ties to even
  EXPECT_EQ(bwf_ascii("Ёлка\x01\xff!"), "Elka__!");
}

TEST(BroadcastWav, FieldsReadBackAndOtherReadersStillReadTheFile) {
  ScratchDir dir;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const std::string path = ffmpeg_wav(dir, channels);
    const std::string plain = dir.file("plain.wav");
    std::filesystem::copy_file(path, plain, std::filesystem::copy_options::overwrite_existing);
    const LoudnessReport report = report_of(path);
    std::tm when_tm{};
    when_tm.tm_year = 2026 - 1900;
    when_tm.tm_mon = 11;
    when_tm.tm_mday = 18;
    when_tm.tm_hour = 9;
    when_tm.tm_min = 5;
    when_tm.tm_sec = 7;
    when_tm.tm_isdst = -1;
    const BextFields fields = delivery_bext(report, "интервью.wav", 48000, 24, channels, std::mktime(&when_tm));
    write_bext_chunk(path, fields);
    write_bext_chunk(path, fields);  // a second write replaces the first chunk

    // Our reader: the report's output figures x 100, rounded.
    const std::optional<BextFields> back = read_bext_chunk(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->description, "interviu.wav; rule ebu_r128");
    EXPECT_EQ(back->originator, "Quorlen");
    EXPECT_EQ(back->origination_date, "2026-12-18");
    EXPECT_EQ(back->origination_time, "09:05:07");
    EXPECT_EQ(back->coding_history,
              std::string("A=PCM,F=48000,W=24,M=") + (channels == 1 ? "mono" : "stereo") + ",T=Quorlen\r\n");
    const LoudnessStats& out = report.output;
    EXPECT_DOUBLE_EQ(back->loudness_value * 100, std::nearbyint(out.integrated_lufs * 100));
    EXPECT_DOUBLE_EQ(back->loudness_range * 100, std::nearbyint(out.loudness_range_lu * 100));
    EXPECT_DOUBLE_EQ(back->max_true_peak_level * 100, std::nearbyint(out.true_peak_dbtp * 100));
    EXPECT_DOUBLE_EQ(back->max_momentary_loudness * 100, std::nearbyint(out.max_momentary_lufs * 100));
    EXPECT_DOUBLE_EQ(back->max_short_term_loudness * 100, std::nearbyint(out.max_short_term_lufs * 100));
    EXPECT_GT(out.loudness_range_lu, 5.0);

    // The samples and what follows them are untouched; the file is the
    // plain file plus the chunk.
    EXPECT_EQ(data_onwards(path), data_onwards(plain));
    EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(plain) + bext_chunk(fields).size());
    EXPECT_EQ(decode_audio_file(path).samples, decode_audio_file(plain).samples);

    // libsndfile reads the broadcast fields, loudness included.
    const std::string info = run_process({"sndfile-info", "--broadcast", path}).out;
    EXPECT_EQ(field_word(info, "Originator"), "Quorlen") << info;
    const std::pair<const char*, double> loudness[] = {{"Loudness value", out.integrated_lufs},
                                                       {"Loudness range", out.loudness_range_lu},
                                                       {"Max. true peak level", out.true_peak_dbtp},
                                                       {"Max. momentary loudness", out.max_momentary_lufs},
                                                       {"Max. short term loudness", out.max_short_term_lufs}};
    for (const auto& [name, value] : loudness)
      EXPECT_NEAR(std::stod(field_word(info, name)), std::nearbyint(value * 100) / 100, 1e-9) << name;
    // FFmpeg reads the stream and the chunk's texts.
    const std::string probe = run_process({"ffprobe", "-v", "error", "-show_entries",
                                           "stream=sample_rate,channels,bits_per_sample:format_tags", "-of",
                                           "default=noprint_wrappers=1", path})
                                  .out;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=" + std::to_string(channels)), std::string::npos) << probe;
    EXPECT_NE(probe.find("bits_per_sample=24"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:encoded_by=Quorlen"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:comment=interviu.wav; rule ebu_r128"), std::string::npos) << probe;
    // SoX reads every sample.
    const std::string sox = run_process({"sox", "--i", "-s", path}).out;
    EXPECT_EQ(std::stoull(sox), 8ull * 48000);
  }
}

TEST(BroadcastWav, RefusesWhatIsNotAWaveFileAndLeavesItAsItWas) {
  ScratchDir dir;
  const std::string text = dir.file("notes.wav");
  std::ofstream(text) << "not a wave file at all";
  EXPECT_THROW(write_bext_chunk(text, BextFields{}), AudioFileError);
  EXPECT_EQ(read_file_bytes(text), "not a wave file at all");
  EXPECT_THROW(read_bext_chunk(text), AudioFileError);
  EXPECT_THROW(write_bext_chunk(dir.file("missing.wav"), BextFields{}), AudioFileError);

  // A WAV file cut before its data chunk.
  const std::string cut = dir.file("cut.wav");
  write_wav(testing::pcm16(testing::sine(440, 0.5, 48000, 4800), 48000, 1), cut);
  std::filesystem::resize_file(cut, 36);
  EXPECT_THROW(write_bext_chunk(cut, BextFields{}), AudioFileError);
  EXPECT_EQ(std::filesystem::file_size(cut), 36u);
  EXPECT_FALSE(read_bext_chunk(cut).has_value());

  // A plain PCM file of the engine's writer takes the chunk as well.
  const std::string plain = dir.file("plain16.wav");
  write_wav(testing::pcm16(testing::sine(440, 0.5, 44100, 44100, 2), 44100, 2), plain);
  const std::string before = data_onwards(plain);
  write_bext_chunk(plain, BextFields{});
  EXPECT_EQ(data_onwards(plain), before);
  EXPECT_TRUE(read_bext_chunk(plain).has_value());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 3u);  // no scratch file left beside them
}

}  // namespace
}  // namespace quorlen
