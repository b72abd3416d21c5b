// The rendered-value tables of the dynamics builders and the voice chain.
#include "engine/chains/filter_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "engine/quorlen.h"

namespace {

using quorlen::Quorlen;

// Pins, as exact text, the filter strings built from a compression amount, a noise floor and the
// voice-chain settings, along with the clamping, limiter, peak-level and rounding helpers around
// them. Expected values are mostly literals, so a changed digit count, field order or rounding
// rule fails even where the sound would barely differ. The dynamics tests check the two builders
// singly and joined, then the voice-chain tests look for the same texts at the end of the longer
// chain. Tests share no mutable state and can run in any order.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The default t is what the builder renders when it is given no floor; p stays at 0.95 for every
// compression.
std::string leveller(const char* f, const char* g, const char* m, const char* t = "0.000000") {
  return std::string("dynaudnorm=f=") + f + ":g=" + g + ":p=0.95:m=" + m + ":t=" + t;
}

std::string compressor(const char* threshold, const char* ratio, const char* release) {
  return std::string("acompressor=threshold=") + threshold + ":ratio=" + ratio + ":attack=3:release=" + release +
         ":knee=8:detection=rms:makeup=1";
}

// Expected numbers are strings because the digits themselves are compared: "2.30" and "2.3" would
// differ.
struct DynamicsCase {
  double compression;
  const char *f, *g, *m, *threshold, *ratio, *release;
};

// The rows fit straight lines in the compression c: f = 500 - 3.5c, g = 31 - 0.18c, m = 2 + 0.03c,
// ratio = 1 + 0.09c, release = 200 + 5c, and a threshold of -6 - 0.18c dB turned into amplitude.
// Ties in f go to even (412.5 gives 412, 237.5 gives 238). g must come out odd: at 25, 26.5 rounds
// to 26 and becomes 27. At 50 the threshold is -15 dB, or 0.177828.
TEST(DynamicsFilters, RenderedValuesAcrossTheRange) {
  const DynamicsCase cases[] = {
      {0, "500", "31", "2.00", "0.501187", "1.00", "200"},
      {10, "465", "29", "2.30", "0.407380", "1.90", "250"},
      {25, "412", "27", "2.75", "0.298538", "3.25", "325"},
      {50, "325", "23", "3.50", "0.177828", "5.50", "450"},
      {75, "238", "19", "4.25", "0.105925", "7.75", "575"},
      {100, "150", "13", "5.00", "0.063096", "10.00", "700"},
      // Out of range and NaN are clamped: -5 as 0, 150 and NaN as 100.
      {-5, "500", "31", "2.00", "0.501187", "1.00", "200"},
      {150, "150", "13", "5.00", "0.063096", "10.00", "700"},
      {NaN, "150", "13", "5.00", "0.063096", "10.00", "700"},
      {INF, "150", "13", "5.00", "0.063096", "10.00", "700"},
      {-INF, "500", "31", "2.00", "0.501187", "1.00", "200"},
  };
  for (const DynamicsCase& c : cases) {
    SCOPED_TRACE(c.compression);
    EXPECT_EQ(Quorlen::_dynaudnorm_filter(c.compression), leveller(c.f, c.g, c.m));
    EXPECT_EQ(Quorlen::_acompressor_filter(c.compression), compressor(c.threshold, c.ratio, c.release));
    EXPECT_EQ(Quorlen::_compression_chain(c.compression),
              leveller(c.f, c.g, c.m) + "," + compressor(c.threshold, c.ratio, c.release));
  }
}

// Written out in full, without the helpers above, so that a mistake in a helper cannot hide the
// same mistake in a builder.
TEST(DynamicsFilters, CompleteTexts) {
  EXPECT_EQ(Quorlen::_compression_chain(50),
            "dynaudnorm=f=325:g=23:p=0.95:m=3.50:t=0.000000,acompressor=threshold=0.177828:ratio=5.50:attack=3:"
            "release=450:knee=8:detection=rms:makeup=1");
  EXPECT_EQ(Quorlen::_dynaudnorm_filter(0), "dynaudnorm=f=500:g=31:p=0.95:m=2.00:t=0.000000");
  EXPECT_EQ(Quorlen::_dynaudnorm_filter(100), "dynaudnorm=f=150:g=13:p=0.95:m=5.00:t=0.000000");
}

TEST(DynamicsFilters, ReleaseRoundsTiesToEven) {
  // The unrounded releases are 200.5, 201.5 and 202.5; rounding halves upward would give 201, 202
  // and 203.
  const std::pair<double, const char*> cases[] = {{0.1, "200"}, {0.3, "202"}, {0.5, "202"}};
  for (const auto& [compression, release] : cases) {
    SCOPED_TRACE(compression);
    std::string text = Quorlen::_acompressor_filter(compression);
    // The colons on both sides make the whole field match, not just its leading digits.
    EXPECT_NE(text.find(std::string(":release=") + release + ":"), std::string::npos) << text;
  }
}

// t is the floor plus 6 dB as amplitude, capped at 0.5: -20 gives -14 dB, or 0.199526, while -12
// gives 0.501187 and is capped. A floor that is absent, NaN or infinite renders as zero, so +INF
// does not reach the cap.
TEST(DynamicsFilters, ThresholdDependsOnlyOnTheFloor) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "0.000000"}, {NaN, "0.000000"},    {INF, "0.000000"},   {-INF, "0.000000"},
      {-140.0, "0.000000"},       {-130.0, "0.000001"}, {-60.0, "0.001995"}, {-54.25, "0.003868"},
      {-20.0, "0.199526"},        {-12.0, "0.500000"},  {0.0, "0.500000"},   {-100.0, "0.000020"},
  };
  for (double compression : {0.0, 50.0, 100.0}) {
    for (const auto& [floor, t] : cases) {
      SCOPED_TRACE(std::to_string(compression) + " floor " + (floor ? std::to_string(*floor) : "none"));
      std::string text = Quorlen::_dynaudnorm_filter(compression, floor);
      // Must stop the test here: npos + 3 wraps round to 2, and the next line would compare an
      // unrelated piece of text.
      ASSERT_NE(text.rfind(":t="), std::string::npos) << text;
      EXPECT_EQ(text.substr(text.rfind(":t=") + 3), t) << text;
      EXPECT_EQ(text.substr(0, text.rfind(":t=")),
                Quorlen::_dynaudnorm_filter(compression).substr(0, text.rfind(":t=")));
      EXPECT_EQ(Quorlen::_compression_chain(compression, floor),
                text + "," + Quorlen::_acompressor_filter(compression));
    }
  }
}

TEST(VoiceChainText, MeasuredCaseWithAllAmountsAtHalf) {
  // The staging level works out as -23 LUFS, since -23 + 31.25 = 8.25.
  double pre_gain = quorlen::Quorlen::STAGING_LUFS - (-31.25);
  EXPECT_DOUBLE_EQ(pre_gain, 8.25);
  // nf takes the floor as measured, but t takes it after the pre-gain: -62.5 + 8.25 = -54.25,
  // which gives 0.003868. An amount of 0.5 becomes compression 50.
  EXPECT_EQ(quorlen::voice_filter_chain(-62.5, pre_gain, 0.5, 0.5, 0.5),
            "afftdn=nf=-62.50:nr=10.00,highpass=f=80,equalizer=f=300:width_type=q:width=1.4:g=-2.5000,"
            "treble=f=4000:g=2.0000,deesser=i=0.2500:m=0.50:f=0.5,dynaudnorm=f=325:g=23:p=0.95:m=3.50:"
            "t=0.003868,acompressor=threshold=0.177828:ratio=5.50:attack=3:release=450:knee=8:"
            "detection=rms:makeup=1");
}

// At zero amounts nr stops at 0.01, and the equalizer gain keeps its minus sign as "-0.0000"; both
// are part of the expected text.
TEST(VoiceChainText, MildestSettingsKeepEveryStage) {
  EXPECT_EQ(quorlen::voice_filter_chain(-60.0, 0.0, 0.0, 0.0, 0.0),
            "afftdn=nf=-60.00:nr=0.01,highpass=f=80,equalizer=f=300:width_type=q:width=1.4:g=-0.0000,"
            "treble=f=4000:g=0.0000,deesser=i=0.0000:m=0.50:f=0.5,dynaudnorm=f=500:g=31:p=0.95:m=2.00:"
            "t=0.001995,acompressor=threshold=0.501187:ratio=1.00:attack=3:release=200:knee=8:"
            "detection=rms:makeup=1");
}

TEST(VoiceChainText, StrongestSettingsAndFloorClamps) {
  // Floor -95 dBFS, speech -18 LUFS: pre-gain -5 dB, the leveller sees -100.
  std::string text = quorlen::voice_filter_chain(-95.0, -5.0, 1.0, 1.0, 1.0);
  // t comes from the unclamped floor, -95 - 5 = -100, although nf stops at -80.
  for (const char* part : {"afftdn=nf=-80.00:nr=20.00,", "g=-5.0000,", "treble=f=4000:g=4.0000,",
                           "deesser=i=0.5000:m=0.50:f=0.5,", ":t=0.000020,", "ratio=10.00"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  std::string loud = quorlen::voice_filter_chain(-12.0, 0.0, 0.0, 0.0, 0.0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(loud.rfind("afftdn=nf=-20.00:", 0), 0u) << loud;
  EXPECT_NE(loud.find(":t=0.500000,"), std::string::npos) << loud;
  // Capped once floor + pre-gain reaches -12.02 dBFS.
  EXPECT_NE(quorlen::voice_filter_chain(-12.0, -0.02, 0, 0, 0).find(":t=0.500000,"), std::string::npos);
  // -12.1 + 6 = -6.1 dB is about 0.495, just under the cap.
  EXPECT_EQ(quorlen::voice_filter_chain(-12.0, -0.1, 0, 0, 0).find(":t=0.500000,"), std::string::npos);
}

struct ClampCase {
  double nr, comp, eq, target;
  const char* mode;
  double want_nr, want_comp, want_eq, want_target;
  bool want_peak;
};

TEST(VoiceChainControls, ClampsAndModeTest) {
  // Amounts are held to 0..1 and targets to -70..-1, or -24..0 in peak mode; NaN lands on the
  // upper bound. Only the exact text "peak_db" selects peak mode, so other spellings leave -30
  // unchanged.
  const ClampCase cases[] = {
      {0.5, 0.5, 0.5, -23, "lufs", 0.5, 0.5, 0.5, -23, false},
      {-0.3, 1.7, NaN, -23, "lufs", 0, 1, 1, -23, false},
      {0, 0, 0, -80, "lufs", 0, 0, 0, -70, false},
      {0, 0, 0, 0, "lufs", 0, 0, 0, -1, false},
      {0, 0, 0, NaN, "lufs", 0, 0, 0, -1, false},
      {0, 0, 0, -30, "peak_db", 0, 0, 0, -24, true},
      {0, 0, 0, 3, "peak_db", 0, 0, 0, 0, true},
      {0, 0, 0, NaN, "peak_db", 0, 0, 0, 0, true},
      {0, 0, 0, -1, "peak_db", 0, 0, 0, -1, true},
      {0, 0, 0, -30, "PEAK_DB", 0, 0, 0, -30, false},
      {0, 0, 0, -30, "peak_db ", 0, 0, 0, -30, false},
      {0, 0, 0, -30, "", 0, 0, 0, -30, false},
      {INF, -INF, 2, -INF, "lufs", 1, 0, 1, -70, false},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.target));
    quorlen::ChainControls got = quorlen::clamp_chain_controls(c.nr, c.comp, c.eq, c.target, c.mode);
    EXPECT_EQ(got.nr_amount, c.want_nr);
    EXPECT_EQ(got.comp_amount, c.want_comp);
    EXPECT_EQ(got.eq_deess_amount, c.want_eq);
    EXPECT_EQ(got.target, c.want_target);
    EXPECT_EQ(got.peak_mode, c.want_peak);
  }
}

TEST(VoiceChainText, LimiterTexts) {
  // The limit is 10^(ceiling / 20): -2 dB gives 0.794328.
  const std::pair<double, const char*> cases[] = {{-2.0, "alimiter=limit=0.794328:level=false"},
                                                  {-1.0, "alimiter=limit=0.891251:level=false"},
                                                  {0.0, "alimiter=limit=1.000000:level=false"},
                                                  {-24.0, "alimiter=limit=0.063096:level=false"}};
  for (const auto& [ceiling, text] : cases) EXPECT_EQ(quorlen::limiter_filter(ceiling), text);
}

TEST(VoiceChainText, SamplePeakLevel) {
  quorlen::SampleBuffer half{{2, 3}, {0.1f, -0.5f, 0.2f, 0.0f, 0.3f, -0.25f}};
  // The peak is taken by magnitude over both rows: |-0.5| gives 20·log10(0.5) = -6.0206 dB.
  EXPECT_NEAR(quorlen::sample_peak_level_db(half), -6.0206, 1e-4);
  EXPECT_NEAR(-1.0 - quorlen::sample_peak_level_db(half), 5.0206, 1e-4);
  quorlen::SampleBuffer silent{{4}, {0.0f, 0.0f, -0.0f, 0.0f}};
  // -90 is the answer for silent or empty buffers, not a lower bound: the 1e-5 sample below still
  // reads about -100.
  EXPECT_EQ(quorlen::sample_peak_level_db(silent), -90.0);
  EXPECT_EQ(quorlen::sample_peak_level_db(quorlen::SampleBuffer{{0}, {}}), -90.0);
  quorlen::SampleBuffer tiny{{1}, {1e-5f}};
  EXPECT_NEAR(quorlen::sample_peak_level_db(tiny), -100.0, 0.01);
}

TEST(RoundHalfEven, Table) {
  // The last value is the largest double below 0.5; adding 0.5 to it gives exactly 1.0, so
  // rounding by floor(v + 0.5) would return 1.
  const std::pair<double, long long> cases[] = {{412.5, 412}, {237.5, 238}, {26.5, 26}, {22.0, 22},
                                                {29.2, 29},   {-0.5, 0},    {-1.5, -2}, {0.49999999999999994, 0}};
  for (const auto& [v, r] : cases) EXPECT_EQ(quorlen::round_half_even(v), r) << v;
}

}  // namespace
