/*
 * Picks values out of "name: value" text one line at a time. field_word() narrows what
 * field_value() finds to its first word, and proc_status_kb() turns that word into a number.
 */
#include "support/text_fields.h"

#include <fstream>
#include <sstream>

#include "support/files.h"

namespace quorlen::testing {

namespace {

constexpr const char* BLANKS = " \t";
// The carriage return is included so that lines ending in CR LF give clean values.
constexpr const char* BLANKS_AND_RETURN = " \t\r";

}  // namespace

std::optional<std::string> field_value(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, name.size(), name) != 0) continue;
    // For "VmRSS:\t 1234 kB" the colon is at 5 and the value is "1234 kB".
    const std::size_t colon = line.find_first_not_of(BLANKS, name.size());
    if (colon == std::string::npos || line[colon] != ':') continue;
    const std::size_t first = line.find_first_not_of(BLANKS_AND_RETURN, colon + 1);
    // A field that is present but blank gives an empty string, distinct from nullopt for a missing
    // one.
    if (first == std::string::npos) return std::string();
    return line.substr(first, line.find_last_not_of(BLANKS_AND_RETURN) + 1 - first);
  }
  return std::nullopt;
}

std::string field_word(const std::string& text, const std::string& name) {
  const std::optional<std::string> value = field_value(text, name);
  if (!value) return "";
  return value->substr(0, value->find_first_of(BLANKS));
}

long proc_status_kb(const std::string& name) {
  const std::string word = field_word(read_file_bytes("/proc/self/status"), name);
  return word.empty() ? -1 : std::stol(word);
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quorlen::testing
