/*
 * Turns form text into checked numbers and words, keeping no state between calls. The field
 * readers fetch the raw text through Request::field; numbers go on to parse_decimal and a range
 * test, while words are compared exactly as sent. An absent field yields the caller's fallback,
 * which is not itself checked. A field sent with empty text counts as present and must pass the
 * same tests.
 */
#include "service/form_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace quorlen::service {
namespace {

// Decimal order of magnitude of the first significant digit of a
// syntactically valid decimal number (1.5e3 -> 3, 0.02 -> -2).
long decimal_order(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // The cap keeps a long run of exponent digits from overflowing: 2^40 times 10 plus 9 still
    // fits a 64-bit long.
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1L << 40);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // An all-zero mantissa has no significant digit; leaving here also keeps a negative exponent
  // from being added to the lowest long.
  if (first == std::string_view::npos) return std::numeric_limits<long>::min();
  // For 1500 the point counts as 4 and first is 0, giving 3; for 0.02 they are 1 and 3, giving -2.
  const long order = first < point ? static_cast<long>(point - first - 1) : -static_cast<long>(first - point);
  return order + exponent;
}

// Shortest text that reads back as `value`.
std::string shortest(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// The client's text for a message: at most a few dozen bytes, quoted.
std::string quoted(const std::string& text) {
  constexpr std::size_t MAX_SHOWN = 40;
  return "\"" + (text.size() > MAX_SHOWN ? text.substr(0, MAX_SHOWN) + "…" : text) + "\"";
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') {
    // from_chars takes a minus sign but no plus sign.
    text.remove_prefix(1);
    // Without this test "+-5" would go on as "-5" and be accepted.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars leaves `value` unchanged on a range error, so the order of magnitude decides: 1e400
  // gives infinity, 1e-400 gives zero.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size())
    return decimal_order(text) > 0 ? (text.front() == '-' ? -INFINITY : INFINITY) : 0.0;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double number_field(const Request& request, const std::string& name, double fallback, FieldRange range) {
  const std::optional<std::string> text = request.field(name);
  if (!text) return fallback;
  const std::optional<double> value = parse_decimal(*text);
  if (!value) throw FieldError(name + " is not a number: " + quoted(*text));
  // An overflow such as 1e999 arrives as infinity, so with finite bounds it is reported as out of
  // range, not as unparsable.
  if (!(*value >= range.min && *value <= range.max))  // NaN fails both
    throw FieldError(name + " must be a number from " + shortest(range.min) + " to " + shortest(range.max) + ", not " +
                     quoted(*text));
  return *value;
}

std::string word_field(const Request& request, const std::string& name, const std::string& fallback,
                       std::initializer_list<const char*> allowed) {
  return word_field(request, name, fallback, std::vector<std::string>(allowed.begin(), allowed.end()));
}

std::string word_field(const Request& request, const std::string& name, const std::string& fallback,
                       const std::vector<std::string>& allowed) {
  const std::optional<std::string> text = request.field(name);
  if (!text) return fallback;
  std::string choices;
  // The list of choices grows during the search and is used only when no word matched.
  for (const std::string& word : allowed) {
    if (*text == word) return *text;
    choices += (choices.empty() ? "\"" : ", \"") + word + "\"";
  }
  throw FieldError("Unknown " + name + " " + quoted(*text) + ": expected one of " + choices);
}

}  // namespace quorlen::service
