// The two-pass loudnorm chain without running ffmpeg: filter texts, the
// statistics parser, the gain arithmetic and both passes' argument vectors.
#include "engine/chains/loudnorm_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/chains/filter_graph.h"
#include "engine/quorlen.h"

namespace quorlen {
namespace {

using loudnorm_chain::ChainSettings;

// The end points fit a ratio of 1 + 5 x amount above the -20 dB point: a 0 dB input comes out at
// -20 + 20 / ratio. For 0.25 the ratio is 2.25 and 20 / 2.25 = 8.89, giving -11.11; for 1.0 it is
// 6, giving -16.67. An amount of 0 has ratio 1, so 0 dB stays at 0.00.
TEST(LoudnormChainText, CompanderPointsByCompression) {
  struct Case {
    double comp_amount;
    const char* points;
  };
  const Case cases[] = {
      {0.0, "-70/-70|-20.0/-20.0|0/0.00"},   {0.25, "-70/-70|-20.0/-20.0|0/-11.11"},
      {0.5, "-70/-70|-20.0/-20.0|0/-14.29"}, {0.75, "-70/-70|-20.0/-20.0|0/-15.79"},
      {1.0, "-70/-70|-20.0/-20.0|0/-16.67"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comp_amount);
    EXPECT_EQ(loudnorm_chain::compander_points(c.comp_amount), c.points);
  }
}

TEST(LoudnormChainText, VolumeValue) {
  struct Case {
    double pre_gain_db;
    const char* text;
  };
  const Case cases[] = {
      {8.25, "8.2500dB"},       {0.0, "0.0000dB"},
      {-5.123456, "-5.1235dB"}, {-0.00004, "-0.0000dB"},  // rounds to zero and keeps its sign
      {2.03125, "2.0312dB"},                              // an exact tie goes to the even digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pre_gain_db);
    EXPECT_EQ(loudnorm_chain::volume_text(c.pre_gain_db), c.text);
  }
}

TEST(LoudnormChainSettings, DerivedFromAmountsAndMeasurements) {
  ChainSettings s = loudnorm_chain::derive_settings(0.5, 0.25, 0.5, -45.5, -31.25);
  // The pre-gain is the distance from the measured speech loudness up to -23 LUFS: -23 - (-31.25)
  // = 8.25 dB.
  EXPECT_DOUBLE_EQ(s.pre_gain_db, 8.25);
  EXPECT_DOUBLE_EQ(s.nr_floor_db, -45.5);
  // The amount is spread over 0.01 to 20 and not 0 to 20, because afftdn accepts no nr below 0.01;
  // an amount of 0 must still give a value the filter takes.
  EXPECT_DOUBLE_EQ(s.noise_reduction, 0.01 + 19.99 * 0.5);
  EXPECT_DOUBLE_EQ(s.presence_db, 2.0);
  EXPECT_DOUBLE_EQ(s.deess_intensity, 0.25);
  // The second amount, 0.25, is the one that shapes the compander, with the same text as in the
  // table of points above.
  EXPECT_EQ(s.compander_points, "-70/-70|-20.0/-20.0|0/-11.11");

  ChainSettings mildest = loudnorm_chain::derive_settings(0.0, 0.0, 0.0, -60.0, -23.0);
  EXPECT_DOUBLE_EQ(mildest.noise_reduction, 0.01);
  EXPECT_DOUBLE_EQ(mildest.presence_db, 0.0);
  EXPECT_DOUBLE_EQ(mildest.deess_intensity, 0.0);
  EXPECT_DOUBLE_EQ(mildest.pre_gain_db, 0.0);
  ChainSettings strongest = loudnorm_chain::derive_settings(1.0, 1.0, 1.0, -60.0, -23.0);
  // 0.01 and 19.99 have no exact binary form, so their sum is compared with a small tolerance.
  EXPECT_NEAR(strongest.noise_reduction, 20.0, 1e-12);
  EXPECT_DOUBLE_EQ(strongest.presence_db, 4.0);
  EXPECT_DOUBLE_EQ(strongest.deess_intensity, 0.5);
}

TEST(LoudnormChainSettings, NoiseFloorClampedAndUnmeasuredSpeechNotGained) {
  struct Case {
    double noise_floor_db;
    double nr_floor_db;
  };
  // The floor is held within -80 to -20 dB, the range afftdn accepts for nf. The cases take a
  // value beyond each end, each end itself and one between: -120 becomes -80, -3 becomes -20 and
  // -52.5 passes through.
  const Case cases[] = {{-120.0, -80.0}, {-80.0, -80.0}, {-52.5, -52.5}, {-20.0, -20.0}, {-3.0, -20.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noise_floor_db);
    EXPECT_DOUBLE_EQ(loudnorm_chain::derive_settings(0, 0, 0, c.noise_floor_db, -30.0).nr_floor_db, c.nr_floor_db);
  }
  const double minus_inf = -std::numeric_limits<double>::infinity();
  // A loudness of -inf means no speech level could be measured. Subtracting it from -23 would give
  // an infinite gain, so the pre-gain falls back to exactly 0.
  EXPECT_EQ(loudnorm_chain::derive_settings(0, 0, 0, -60.0, minus_inf).pre_gain_db, 0.0);
  // Speech above the target is turned down: -23 - (-17.5) = -5.5 dB.
  EXPECT_DOUBLE_EQ(loudnorm_chain::derive_settings(0, 0, 0, -60.0, -17.5).pre_gain_db, -5.5);
}

// What ffmpeg's loudnorm prints at the end of a measuring pass.
const char* const FFMPEG_MEASUREMENT =
    "size=N/A time=00:00:04.20 bitrate=N/A speed= 112x    \r"
    "video:0kB audio:788kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
    "[Parsed_loudnorm_6 @ 0x55d0c8a4f2c0] \n"
    "{\n"
    "\t\"input_i\" : \"-27.61\",\n"
    "\t\"input_tp\" : \"-4.47\",\n"
    "\t\"input_lra\" : \"18.06\",\n"
    "\t\"input_thresh\" : \"-39.20\",\n"
    "\t\"output_i\" : \"-22.60\",\n"
    "\t\"output_tp\" : \"-2.00\",\n"
    "\t\"output_lra\" : \"11.00\",\n"
    "\t\"output_thresh\" : \"-33.91\",\n"
    "\t\"normalization_type\" : \"dynamic\",\n"
    "\t\"target_offset\" : \"-0.05\"\n"
    "}\n";

// Holds input_i, input_tp, input_lra, input_thresh and target_offset in that order. The output_
// figures and normalization_type in the text above have no place in the structure.
const LoudnormStats EXPECTED_MEASUREMENT{-27.61, -4.47, 18.06, -39.20, -0.05};

TEST(LoudnormStatsParser, Cases) {
  const std::string measurement = FFMPEG_MEASUREMENT;
  struct Case {
    const char* name;
    std::string stderr_text;
    std::optional<LoudnormStats> expected;
  };
  // The cases pin down which block is read: the last pair of braces with no brace between them.
  // That is why an inner object wins over its outer one, and why a stray closing or an unclosed
  // opening brace after the block does no harm. If that last block is bad JSON or lacks a key, the
  // result is empty; an earlier good block is not tried. The five values may be numbers or numeric
  // texts, but each must be finite.
  const Case cases[] = {
      {"ffmpeg's measurement, texts", measurement, EXPECTED_MEASUREMENT},
      {"JSON numbers",
       "[Parsed_loudnorm_0] {\"input_i\": -27.61, \"input_tp\": -4.47, \"input_lra\": 18.06,"
       " \"input_thresh\": -39.2, \"target_offset\": -0.05}",
       EXPECTED_MEASUREMENT},
      {"integers and padded texts",
       "{\"input_i\": -27, \"input_tp\": \" -4 \", \"input_lra\": \"1e1\", \"input_thresh\": \"-39\","
       " \"target_offset\": 0}",
       LoudnormStats{-27.0, -4.0, 10.0, -39.0, 0.0}},
      {"a later block without the keys", measurement + "[out#0] { \"frames\": 12 }\n", std::nullopt},
      {"input_i -inf",
       "{\"input_i\": \"-inf\", \"input_tp\": \"-4.47\", \"input_lra\": \"18.06\","
       " \"input_thresh\": \"-39.20\", \"target_offset\": \"-0.05\"}",
       std::nullopt},
      {"target_offset inf (digital silence)",
       "{\"input_i\": \"-27.61\", \"input_tp\": \"-4.47\", \"input_lra\": \"0.00\","
       " \"input_thresh\": \"-70.00\", \"target_offset\": \"inf\"}",
       std::nullopt},
      {"input_lra nan",
       "{\"input_i\": \"-27.61\", \"input_tp\": \"-4.47\", \"input_lra\": \"NaN\","
       " \"input_thresh\": \"-39.20\", \"target_offset\": \"-0.05\"}",
       std::nullopt},
      {"target_offset missing",
       "{\"input_i\": \"-27.61\", \"input_tp\": \"-4.47\","
       " \"input_lra\": \"18.06\", \"input_thresh\": \"-39.20\"}",
       std::nullopt},
      {"a text that is no number",
       "{\"input_i\": \"-27.61 LUFS\", \"input_tp\": \"-4.47\","
       " \"input_lra\": \"18.06\", \"input_thresh\": \"-39.20\","
       " \"target_offset\": \"-0.05\"}",
       std::nullopt},
      {"null and boolean values",
       "{\"input_i\": null, \"input_tp\": true, \"input_lra\": \"18.06\","
       " \"input_thresh\": \"-39.20\", \"target_offset\": \"-0.05\"}",
       std::nullopt},
      {"outer object holds the keys, inner one is read",
       "{\"input_i\": \"-27.61\", \"input_tp\": \"-4.47\", \"input_lra\": \"18.06\","
       " \"input_thresh\": \"-39.20\", \"target_offset\": \"-0.05\", \"inner\": {\"a\": 1}}",
       std::nullopt},
      {"inner object holds the keys",
       "{\"outer\": {\"input_i\": \"-27.61\", \"input_tp\": \"-4.47\", \"input_lra\": \"18.06\","
       " \"input_thresh\": \"-39.20\", \"target_offset\": \"-0.05\"}}",
       EXPECTED_MEASUREMENT},
      {"last block is not JSON", measurement + "{ input_i: -27.61 }", std::nullopt},
      {"stray closing brace after the block", measurement + "}\n", EXPECTED_MEASUREMENT},
      {"unclosed brace after the block", measurement + "{ \"input_i\": 1\n", EXPECTED_MEASUREMENT},
      {"no block", "Input #0, wav, from 'file:/tmp/in.wav':\n  Duration: 00:00:04.20\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LoudnormStats> got = Quorlen::_parse_loudnorm_stats(c.stderr_text);
    // This has to be an assertion that stops the test: the comparisons below dereference both
    // optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    // Exact comparison works because the same decimal, read from text or written as a literal,
    // gives the same double; "-39.20" and -39.2 are equal here.
    EXPECT_EQ(got->input_i, c.expected->input_i);
    EXPECT_EQ(got->input_tp, c.expected->input_tp);
    EXPECT_EQ(got->input_lra, c.expected->input_lra);
    EXPECT_EQ(got->input_thresh, c.expected->input_thresh);
    EXPECT_EQ(got->target_offset, c.expected->target_offset);
  }
}

TEST(LoudnormStatsParser, InvalidUtf8IsDroppedBeforeParsing) {
  // Overlong, surrogate, truncated and stray continuation bytes around the
  // block; a well-formed two-byte letter stays.
  std::string raw = "\xc0\xaf\xed\xa0\x80 caf\xc3\xa9 \xff\x80\xe2\x82";
  // The prefix ends in the first two bytes of a three-byte sequence, so the letter s that opens
  // the measurement cuts it short. The two bytes must go while the s stays.
  raw += FFMPEG_MEASUREMENT;
  // Well formed in its bit pattern, but it encodes a value above U+10FFFF, the end of Unicode, so
  // all four bytes are dropped.
  raw += "\xf4\x90\x80\x80";
  EXPECT_EQ(loudnorm_chain::drop_invalid_utf8(raw), std::string(" caf\xc3\xa9 ") + FFMPEG_MEASUREMENT);
  // A valid four-byte character is kept, so dropping does not simply strip whatever lies outside
  // ASCII.
  EXPECT_EQ(loudnorm_chain::drop_invalid_utf8("\xf0\x9f\x8e\xa4 ok"), "\xf0\x9f\x8e\xa4 ok");

  // A broken byte inside a value's text makes that block invalid JSON
  // unless it is dropped first.
  const std::string measurement = FFMPEG_MEASUREMENT;
  // Six is the length of "-27.61", so the position is just past its last digit and the bad byte
  // lands inside the quotes.
  const std::size_t at = measurement.find("-27.61") + 6;
  const std::string broken = measurement.substr(0, at) + "\xfe" + measurement.substr(at);
  // The parser does not drop bad bytes itself. Its caller has to pass the text through
  // drop_invalid_utf8 first, or one stray byte costs the whole measurement.
  EXPECT_FALSE(Quorlen::_parse_loudnorm_stats(broken).has_value());
  std::optional<LoudnormStats> stats = Quorlen::_parse_loudnorm_stats(loudnorm_chain::drop_invalid_utf8(broken));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->input_i, -27.61);
}

TEST(LoudnormChainGain, PreGainPlusLoudnormGain) {
  // loudnorm's share is -23 - (-27.61) = 4.61 dB, and 4.5 + 4.61 = 9.11. The target offset of
  // -0.05 is not added; with it the sum would be 9.06.
  EXPECT_NEAR(loudnorm_chain::total_gain_db(4.5, EXPECTED_MEASUREMENT), 9.11, 1e-12);
  // Without statistics loudnorm's share is unknown, so the pre-gain alone is reported.
  EXPECT_EQ(loudnorm_chain::total_gain_db(4.5, std::nullopt), 4.5);
  EXPECT_EQ(loudnorm_chain::total_gain_db(0.0, std::nullopt), 0.0);
  std::optional<LoudnormStats> parsed = Quorlen::_parse_loudnorm_stats(FFMPEG_MEASUREMENT);
  EXPECT_NEAR(loudnorm_chain::total_gain_db(-2.0, parsed), -2.0 + 4.61, 1e-12);
}

// The fields are set by hand instead of through derive_settings, so the argument tests do not
// depend on that arithmetic. The values must stay in step with EXAMPLE_CHAIN.
ChainSettings example_settings() {
  ChainSettings s;
  s.pre_gain_db = 8.25;
  s.nr_floor_db = -45.5;
  s.noise_reduction = 10.5;
  s.presence_db = 2.0;
  s.deess_intensity = 0.25;
  s.compander_points = loudnorm_chain::compander_points(0.25);
  return s;
}

// Both passes share this text up to the loudnorm filter, so that pass 2 feeds loudnorm the same
// signal that pass 1 measured. It ends in a comma because each test appends its own loudnorm
// stage. The volume keeps four decimals, while the other settings are written as short as they go:
// 2.0 becomes 2.
const std::string EXAMPLE_CHAIN =
    "[0:a:0]volume=8.2500dB,afftdn=nf=-45.5:nr=10.5,highpass=f=80,treble=f=4000:g=2,"
    "deesser=i=0.25:m=0.5:f=0.5,"
    "compand=attacks=0.03:decays=0.15:points=-70/-70|-20.0/-20.0|0/-11.11:soft-knee=6,";

// Nothing is written in this pass: the null muxer discards the audio and print_format=json makes
// loudnorm print the block the parser reads. The file: prefix keeps ffmpeg from taking a path with
// a colon for a protocol.
TEST(LoudnormChainPasses, MeasurePassArgv) {
  std::vector<std::string> expected{"ffmpeg",
                                    "-y",
                                    "-i",
                                    "file:/tmp/job/out.wav.prenorm.wav",
                                    "-filter_complex",
                                    EXAMPLE_CHAIN + "loudnorm=I=-23:LRA=7:TP=-2:print_format=json[out]",
                                    "-map",
                                    "[out]",
                                    "-f",
                                    "null",
                                    "-"};
  EXPECT_EQ(loudnorm_chain::measure_pass("/tmp/job/out.wav.prenorm.wav", example_settings()).compile(), expected);
}

// The five statistics return as measured_ options and offset, with linear=true asking for one
// constant gain. The rate is set explicitly because loudnorm can deliver 192 kHz when it works
// dynamically.
TEST(LoudnormChainPasses, ApplyPassArgvWithStatistics) {
  std::vector<std::string> expected{
      "ffmpeg",
      "-y",
      "-i",
      "file:/tmp/job/out.wav.prenorm.wav",
      "-filter_complex",
      EXAMPLE_CHAIN +
          "loudnorm=I=-23:LRA=7:TP=-2:measured_I=-27.61:measured_TP=-4.47:measured_LRA=18.06:"
          "measured_thresh=-39.2:offset=-0.05:linear=true[out]",
      "-map",
      "[out]",
      "-ar",
      "48000",
      "-acodec",
      "pcm_s24le",
      "file:/tmp/job/out.wav"};
  EXPECT_EQ(loudnorm_chain::apply_pass("/tmp/job/out.wav.prenorm.wav", "/tmp/job/out.wav", example_settings(),
                                       EXPECTED_MEASUREMENT)
                .compile(),
            expected);
}

// Without statistics loudnorm gets neither measured_ options nor linear=true and levels in one go.
// Neutral settings do not remove filters from the graph; they stay in with values such as g=0 and
// i=0.
TEST(LoudnormChainPasses, ApplyPassArgvSinglePass) {
  ChainSettings s = example_settings();
  s.pre_gain_db = 0.0;
  s.nr_floor_db = -80.0;
  s.noise_reduction = 0.01;
  s.presence_db = 0.0;
  s.deess_intensity = 0.0;
  s.compander_points = loudnorm_chain::compander_points(0.0);
  const std::string graph =
      "[0:a:0]volume=0.0000dB,afftdn=nf=-80:nr=0.01,highpass=f=80,treble=f=4000:g=0,"
      "deesser=i=0:m=0.5:f=0.5,"
      "compand=attacks=0.03:decays=0.15:points=-70/-70|-20.0/-20.0|0/0.00:soft-knee=6,"
      "loudnorm=I=-23:LRA=7:TP=-2[out]";
  std::vector<std::string> expected{"ffmpeg",
                                    "-y",
                                    "-i",
                                    "file:out.wav.prenorm.wav",
                                    "-filter_complex",
                                    graph,
                                    "-map",
                                    "[out]",
                                    "-ar",
                                    "48000",
                                    "-acodec",
                                    "pcm_s24le",
                                    "file:out.wav"};
  EXPECT_EQ(loudnorm_chain::apply_pass("out.wav.prenorm.wav", "out.wav", s, std::nullopt).compile(), expected);
}

TEST(LoudnormChainPasses, StatisticsHandedOverUnrounded) {
  LoudnormStats stats{-27.612345678901, -4.0, 0.1 + 0.2, -39.2, 1e-07};
  // Index 5 is the graph, right after -filter_complex in the argument vector.
  std::string graph = loudnorm_chain::apply_pass("in.wav", "out.wav", example_settings(), stats).compile().at(5);
  // Each statistic is written with enough digits to read back as the same double, so 0.1 + 0.2
  // appears as 0.30000000000000004. Rounding here would give pass 2 other figures than pass 1
  // measured.
  EXPECT_NE(graph.find("measured_I=-27.612345678901:measured_TP=-4:"
                       "measured_LRA=0.30000000000000004:measured_thresh=-39.2:offset=1e-07:"),
            std::string::npos)
      << graph;
}

}  // namespace
}  // namespace quorlen
