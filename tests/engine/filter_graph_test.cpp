// Rendering of the filter-graph builder: argument vectors, number text,
// escaping and argument checks. Running the graphs is in loudnorm_run_test.
#include "engine/chains/filter_graph.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlen::filter_graph {
namespace {

// Pins the exact text the filter-graph builder gives to ffmpeg, without running it. Value turns
// numbers and strings into option text, input() starts a Stream, each filter() returns a longer
// one, and output() closes it into an Output whose compile() yields the argument vector. Escaping
// is checked on chain_text(), which gives the filter chain without its stream labels. Bad numbers,
// names and empty paths must throw while the graph is being built, before compile() is called.
TEST(FilterGraphValue, NumbersAsShortestRoundTripText) {
  struct Case {
    Value value;
    const char* text;
  };
  // Each text is the shortest that reads back as the same double, hence the 17 digits for 0.1 +
  // 0.2. Whole numbers lose their decimal point, and negative zero keeps its sign.
  const Case cases[] = {
      {Value(-23.0), "-23"},
      {Value(7), "7"},
      {Value(48000), "48000"},
      {Value(0.1), "0.1"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e-07), "1e-07"},
      {Value(-0.0), "-0"},
      {Value(2.5e20), "2.5e+20"},
      {Value(-45.123456789), "-45.123456789"},
      {Value("8.2500dB"), "8.2500dB"},  // texts pass unchanged
      {Value(std::string("pcm_s24le")), "pcm_s24le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.text(), c.text);
  }
}

TEST(FilterGraphValue, NonFiniteNumbersRefused) {
  // In parentheses: `Value(std::numeric_limits<double>::infinity());` alone reads as a declaration.
  EXPECT_THROW((Value(std::numeric_limits<double>::quiet_NaN())), std::invalid_argument);
  EXPECT_THROW((Value(std::numeric_limits<double>::infinity())), std::invalid_argument);
  // The leading minus already makes this an expression, so the extra parentheses are not needed.
  EXPECT_THROW(Value(-std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(FilterGraphRender, ChainWithPositionalAndNamedValues) {
  Output out = input("/data/in put.wav")
                   .filter("volume", {"-3.5000dB"})
                   .filter("compand", {}, {{"points", "-70/-70|0/-10"}, {"soft-knee", 6}})
                   .filter("aformat", {"s16"}, {{"sample_rates", 44100}})
                   .output("/data/out.wav", {{"ar", 48000}, {"c:a", "pcm_s24le"}});
  // Positional values come before named ones, joined by colons in the order given. The label [out]
  // is what -map picks up further on.
  const std::string graph =
      "[0:a:0]volume=-3.5000dB,compand=points=-70/-70|0/-10:soft-knee=6,"
      "aformat=s16:sample_rates=44100[out]";
  // Each argument is its own element, so the blank in the input path needs no quoting; only text
  // inside the graph is escaped.
  std::vector<std::string> expected{
      "ffmpeg", "-i",        "file:/data/in put.wav", "-filter_complex", graph, "-map", "[out]", "-ar", "48000",
      "-c:a",   "pcm_s24le", "file:/data/out.wav"};
  EXPECT_EQ(out.compile(), expected);

  std::vector<std::string> overwriting = out.overwrite_output().compile();
  expected.insert(expected.begin() + 1, "-y");
  EXPECT_EQ(overwriting, expected);
  EXPECT_EQ(out.compile().at(1), "-i") << "overwrite_output() must not change its receiver";
}

TEST(FilterGraphRender, WithoutFiltersMapsTheFirstAudioStream) {
  // With no filters there is no -filter_complex, and the stream is mapped directly. The output "-"
  // stays bare, without the file: prefix that paths get.
  EXPECT_EQ(input("in.mp4").output("-", {{"f", "null"}}).compile(),
            (std::vector<std::string>{"ffmpeg", "-i", "file:in.mp4", "-map", "0:a:0", "-f", "null", "-"}));
}

TEST(FilterGraphRender, StreamsAreValues) {
  Stream base = input("in.wav").filter("highpass", {}, {{"f", 80}});
  Stream longer = base.filter("lowpass", {}, {{"f", 8000}});
  // Extending base must leave it unchanged, so that one stream can feed several chains.
  EXPECT_EQ(base.chain_text(), "highpass=f=80");
  EXPECT_EQ(longer.chain_text(), "highpass=f=80,lowpass=f=8000");
}

TEST(FilterGraphRender, PathsThatLookLikeOptionsOrProtocolsStayFiles) {
  // The file: prefix keeps ffmpeg from reading "-i" as an option or the http address as a network
  // target.
  std::vector<std::string> argv = input("-i").output("http://host/x.wav").compile();
  EXPECT_EQ(argv, (std::vector<std::string>{"ffmpeg", "-i", "file:-i", "-map", "0:a:0", "file:http://host/x.wav"}));
}

TEST(FilterGraphRender, SpecialCharactersEscapedOnBothLevels) {
  // Option level: \ ' : = and blanks; graph level then: \ ' [ ] , ; and blanks.
  struct Case {
    const char* value;
    const char* rendered;
  };
  // The literals double every backslash once more. For a:b the option level gives a\:b, and the
  // graph level then escapes that backslash, giving a\\:b. A comma is special only to the graph
  // and gets one backslash; a quote is special to both and ends up with three.
  const Case cases[] = {
      {"plain-1.5/2|3", "plain-1.5/2|3"},
      {"a:b", "a\\\\:b"},
      {"k=v", "k\\\\=v"},
      {"x,y;z", "x\\,y\\;z"},
      {"[tag]", "\\[tag\\]"},
      {"it's", "it\\\\\\'s"},
      {"a b", "a\\\\\\ b"},
      {"back\\slash", "back\\\\\\\\slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(input("in.wav").filter("anull", {c.value}).chain_text(), std::string("anull=") + c.rendered);
  }
}

TEST(FilterGraphRender, IllegalNamesRefused) {
  Stream in = input("in.wav");
  EXPECT_THROW(in.filter(""), std::invalid_argument);
  // A comma separates filters in a graph, so this name would otherwise render as two filters.
  EXPECT_THROW(in.filter("volume,amix"), std::invalid_argument);
  EXPECT_THROW(in.filter("soft-knee"), std::invalid_argument);  // hyphens only in option names
  EXPECT_THROW(in.filter("volume", {}, {{"a:b", 1}}), std::invalid_argument);
  EXPECT_THROW(in.filter("volume", {}, {{"", 1}}), std::invalid_argument);
  EXPECT_NO_THROW(in.filter("compand", {}, {{"soft-knee", 6}}));
  EXPECT_THROW(input(""), std::invalid_argument);
  EXPECT_THROW(in.output(""), std::invalid_argument);
  // Option names are given without the dash, which compile() adds itself.
  EXPECT_THROW(in.output("-", {{"-f", "null"}}), std::invalid_argument);
  EXPECT_THROW(in.output("-", {{"f x", "null"}}), std::invalid_argument);
}

}  // namespace
}  // namespace quorlen::filter_graph
