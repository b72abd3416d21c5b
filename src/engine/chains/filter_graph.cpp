/*
 * Turns a one-input, one-output filter chain into an ffmpeg argument vector and runs it. A Stream
 * collects filters by copying itself, output() wraps that copy in an Output, and compile() renders
 * the whole as separate arguments that run() hands to run_process. Names are checked as filters
 * and outputs are built and then written as they stand, while filter values are escaped only when
 * chain_text() renders the graph.
 */
#include "engine/chains/filter_graph.h"

#include <cmath>
#include <stdexcept>
#include <string_view>

#include "engine/base/number_text.h"

namespace quorlen::filter_graph {
namespace {

constexpr const char* INPUT_LABEL = "[0:a:0]";
constexpr const char* OUTPUT_LABEL = "[out]";
constexpr const char* FILE_PREFIX = "file:";

// Explicit ASCII ranges keep the answer independent of the locale.
bool is_name_char(char c, bool allow_hyphen) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (allow_hyphen && c == '-');
}

// Names go into the graph text unescaped, so this check is what keeps separators such as ',' or
// '=' out of them; an empty name fails too.
void check_name(const std::string& name, bool allow_hyphen, const char* what) {
  bool ok = !name.empty();
  for (char c : name) ok = ok && is_name_char(c, allow_hyphen);
  if (!ok) throw std::invalid_argument(std::string("illegal ") + what + " name '" + name + "'");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Backslash before every character of `specials` and every blank.
std::string escape(const std::string& text, const char* specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // argument_text runs this twice, and the second pass also escapes the backslashes of the
    // first: "a:b" becomes "a\:b" and then "a\\:b", while "a b" ends with three backslashes before
    // the blank.
    if (is_blank(c) || std::string_view(specials).find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A value as one filter argument: escaped for the filter's option parser
// (':' separates arguments, '=' a key from its value) and then for the graph
// parser (',' ';' '[' ']' end a filter's arguments).
std::string argument_text(const Value& value) { return escape(escape(value.text(), "\\':="), "\\'[],;"); }

std::string path_argument(const std::string& path) { return FILE_PREFIX + path; }

}  // namespace

Value::Value(double number) {
  // Integers come through here as well, by the delegating constructor.
  if (!std::isfinite(number)) {
    throw std::invalid_argument("a filter value must be a finite number, not " + shortest_text(number));
  }
  text_ = shortest_text(number);
}

Stream::Stream(std::string path) : input_path_(std::move(path)) {
  if (input_path_.empty()) throw std::invalid_argument("an input needs a file path");
}

Stream Stream::filter(const std::string& name, std::vector<Value> positional, std::vector<Option> options) const {
  check_name(name, false, "filter");
  for (const Option& option : options) check_name(option.first, true, "filter option");
  Stream next = *this;
  next.filters_.push_back(Filter{name, std::move(positional), std::move(options)});
  return next;
}

Output Stream::output(const std::string& target, std::vector<Option> options) const {
  return Output(*this, target, std::move(options));
}

std::string Stream::chain_text() const {
  std::string text;
  for (const Filter& filter : filters_) {
    if (!text.empty()) text += ',';
    text += filter.name;
    // '=' stands before a filter's first argument and ':' before each later one, whether
    // positional or named; a filter without arguments stays a bare name.
    char separator = '=';
    for (const Value& value : filter.positional) {
      text += separator;
      text += argument_text(value);
      separator = ':';
    }
    for (const Option& option : filter.options) {
      text += separator;
      text += option.first;
      text += '=';
      text += argument_text(option.second);
      separator = ':';
    }
  }
  return text;
}

Output::Output(Stream stream, std::string target, std::vector<Option> options)
    : stream_(std::move(stream)), target_(std::move(target)), options_(std::move(options)) {
  if (target_.empty()) throw std::invalid_argument("an output needs a file path or \"-\"");
  // A leading '-' is refused because compile() puts one in front: "c:a" becomes "-c:a".
  for (const Option& option : options_) {
    // Output options may carry a stream specifier ("c:a").
    bool ok = !option.first.empty() && option.first.front() != '-';
    for (char c : option.first) ok = ok && (is_name_char(c, true) || c == ':');
    if (!ok) throw std::invalid_argument("illegal output option name '" + option.first + "'");
  }
}

Output Output::overwrite_output() const {
  Output copy = *this;
  copy.overwrite_ = true;
  return copy;
}

std::vector<std::string> Output::compile() const {
  std::vector<std::string> argv{"ffmpeg"};
  if (overwrite_) argv.push_back("-y");
  argv.push_back("-i");
  argv.push_back(path_argument(stream_.input_path()));
  if (stream_.filters().empty()) {
    argv.push_back("-map");
    argv.push_back("0:a:0");
  } else {
    argv.push_back("-filter_complex");
    argv.push_back(std::string(INPUT_LABEL) + stream_.chain_text() + OUTPUT_LABEL);
    argv.push_back("-map");
    argv.push_back(OUTPUT_LABEL);
  }
  for (const Option& option : options_) {
    argv.push_back("-" + option.first);
    // Unescaped, since this is an argument of its own that the graph parser does not read.
    argv.push_back(option.second.text());
  }
  // With the prefix, "-" would name a file instead of standard output.
  argv.push_back(target_ == "-" ? target_ : path_argument(target_));
  return argv;
}

ProcessOutput Output::run(const RunOptions& options) const { return run_process(compile(), options); }

}  // namespace quorlen::filter_graph
