// A small builder for one-input, one-output ffmpeg filter chains.
//
//   auto out = filter_graph::input("/tmp/in.wav")
//                  .filter("volume", {"3.0000dB"})
//                  .filter("afftdn", {}, {{"nf", -45.5}, {"nr", 10.0}})
//                  .output("-", {{"f", "null"}})
//                  .overwrite_output();
//   ProcessOutput printed = out.run();
//
// The builder renders an argument vector (never a shell string):
//
//   ffmpeg [-y] -i file:<input> -filter_complex [0:a:0]<chain>[out] -map [out]
//          [-<option> <value>]... <file:path | ->
//
// With no filter the input's first audio stream is mapped unchanged.
// Paths are always passed with the "file:" prefix, so a name that starts
// with '-' or looks like "proto:..." is still read as a plain file.
//
// Values: a text is passed as it stands; a number is written as the shortest
// decimal text that reads back as the same double (1e-07, -23, 0.1). Inside
// the graph every value is escaped for ffmpeg's option parser and then for
// its graph parser, so characters such as ':' ',' ';' '[' ']' '\'' '\\' in a
// value stay part of that value.
//
// All types are immutable values: every call returns a new object and leaves
// its receiver unchanged, so they may be shared between threads freely.
// Errors: std::invalid_argument for an empty path or an illegal filter or
// option name; ProcessError (process_runner.h) from run().
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/base/process_runner.h"

namespace quorlen::filter_graph {

// One value handed to a filter or an output option.
class Value {
 public:
  Value(const char* text) : text_(text) {}                   // NOLINT: implicit by design
  Value(std::string text) : text_(std::move(text)) {}        // NOLINT
  Value(double number);                                      // NOLINT: shortest round-trip text
  Value(int number) : Value(static_cast<double>(number)) {}  // NOLINT

  // The text ffmpeg receives, before any escaping.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A named option: name and value. Names are ASCII letters, digits, '_' and
// '-' (for example "soft-knee").
using Option = std::pair<std::string, Value>;

// One filter of a chain.
struct Filter {
  std::string name;
  std::vector<Value> positional;  // given first, in order
  std::vector<Option> options;    // given after the positional values, in order
};

class Output;

// The first audio stream of an input file with the filters applied so far.
class Stream {
 public:
  // Input stream on the file at `path`. Throws std::invalid_argument for an
  // empty path.
  explicit Stream(std::string path);

  // A new stream: this one followed by filter `name`. Throws
  // std::invalid_argument for an empty or illegal filter or option name.
  Stream filter(const std::string& name, std::vector<Value> positional = {}, std::vector<Option> options = {}) const;

  // The stream written to `target`: a file path, or "-" for standard output.
  // `options` become "-<name> <value>" before the target, in order (for
  // example {"f", "null"}, {"ar", 48000}, {"acodec", "pcm_s24le"}).
  Output output(const std::string& target, std::vector<Option> options = {}) const;

  const std::string& input_path() const { return input_path_; }
  const std::vector<Filter>& filters() const { return filters_; }

  // The chain as ffmpeg's filter-graph text, without stream labels
  // ("volume=3.0000dB,afftdn=nf=-45.5:nr=10"); empty without filters.
  std::string chain_text() const;

 private:
  std::string input_path_;
  std::vector<Filter> filters_;
};

inline Stream input(const std::string& path) { return Stream(path); }

class Output {
 public:
  Output(Stream stream, std::string target, std::vector<Option> options);

  // A copy that may overwrite an existing target file (ffmpeg's "-y").
  Output overwrite_output() const;

  // The full argument vector, argv[0] being "ffmpeg".
  std::vector<std::string> compile() const;

  // Runs compile() through run_process with `options` (an expected
  // duration feeds ffmpeg's progress to the current job) and returns what
  // ffmpeg printed once it has ended. Throws ProcessError when ffmpeg cannot
  // be started or ends with a non-zero status (the message names the command
  // and the status).
  ProcessOutput run(const RunOptions& options = {}) const;

 private:
  Stream stream_;
  std::string target_;
  std::vector<Option> options_;
  bool overwrite_ = false;
};

}  // namespace quorlen::filter_graph
