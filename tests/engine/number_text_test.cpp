/*
 * Pins the exact text produced for doubles by three formatters: one with a given number of
 * decimals, one that marks whole numbers with ".0", and one that drops that mark and takes the
 * shorter notation. Tables hold the expected strings, including signed zeros, infinities and NaN.
 * A last test parses the two variable-length forms back and demands the identical double.
 */
#include "engine/base/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using quorlen::fixed_text;
using quorlen::float_repr;
using quorlen::shortest_text;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};

// Rounding works on the stored binary value, so 412.5 is a true tie and goes to the even 412,
// while 2.675 is stored slightly below and gives 2.67. The sign survives on a zero result but is
// dropped for NaN.
TEST(NumberText, FixedTextRoundsExactBinaryValueTiesToEven) {
  const FixedCase cases[] = {
      {412.5, 0, "412"},
      {237.5, 0, "238"},
      {200.5, 0, "200"},
      {201.5, 0, "202"},
      {202.5, 0, "202"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},
      {-0.0, 4, "-0.0000"},
      {-0.00001, 4, "-0.0000"},
      {0.0, 6, "0.000000"},
      {3.5, 2, "3.50"},
      {-62.5, 2, "-62.50"},
      {10.005, 2, "10.01"},
      {0.01 + 19.99 * 0.5, 2, "10.00"},
      {0.501187233627, 6, "0.501187"},
      {1e-7, 6, "0.000000"},
      {INF, 2, "inf"},
      {-INF, 2, "-inf"},
      {NaN, 2, "nan"},
      {-NaN, 2, "nan"},
      {1e22, 0, "10000000000000000000000"},
  };
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " / " + std::to_string(c.decimals));
    EXPECT_EQ(fixed_text(c.value, c.decimals), c.text);
  }
}

struct ReprCase {
  double value;
  const char* repr;
  const char* shortest;
};

// The two forms part where notation changes length: 0.0001 stays positional in the first, but
// "1e-04" is one character shorter.
TEST(NumberText, FloatReprAndShortestText) {
  const ReprCase cases[] = {
      {-23.0, "-23.0", "-23"},
      {-INF, "-inf", "-inf"},
      {INF, "inf", "inf"},
      {NaN, "nan", "nan"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {5.75, "5.75", "5.75"},
      {0.1, "0.1", "0.1"},
      {-31.25, "-31.25", "-31.25"},
      {0.0001, "0.0001", "1e-04"},
      {0.00001, "1e-05", "1e-05"},
      {1.5e-7, "1.5e-07", "1.5e-07"},
      {1e15, "1000000000000000.0", "1e+15"},
      {1e16, "1e+16", "1e+16"},
      {1.234e22, "1.234e+22", "1.234e+22"},
      {123456.789, "123456.789", "123456.789"},
      {1e-300, "1e-300", "1e-300"},
      {-2.5e-5, "-2.5e-05", "-2.5e-05"},
  };
  for (const ReprCase& c : cases) {
    SCOPED_TRACE(c.repr);
    EXPECT_EQ(float_repr(c.value), c.repr);
    EXPECT_EQ(shortest_text(c.value), c.shortest);
  }
}

// The comparison is exact on purpose: 0.1 + 0.2 must not come back as 0.3.
TEST(NumberText, FloatReprReadsBackAsTheSameDouble) {
  const double values[] = {0.1 + 0.2, -23.000000000000004, 1.0 / 3.0, 6.02214076e23, -1.7976931348623157e308};
  for (double v : values) {
    SCOPED_TRACE(float_repr(v));
    EXPECT_EQ(std::stod(float_repr(v)), v);
    EXPECT_EQ(std::stod(shortest_text(v)), v);
  }
}

}  // namespace
