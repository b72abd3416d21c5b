// Text fields of a multipart form read as numbers and words. Every reader
// throws FieldError for a field that is present but not acceptable; its
// message is the text of the endpoint's 400 answer and names the field.
#pragma once

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_types.h"

namespace quorlen::service {

class FieldError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A decimal floating-point number as a user types it: blanks around it, an
// optional sign, digits with an optional point and exponent, or "inf"/"nan"
// in any letter case. Magnitudes beyond the double range read as ±infinity
// (overflow) or zero (underflow). Returns nullopt when the text is not such
// a number (the empty text included). Never throws; total on any bytes.
std::optional<double> parse_decimal(std::string_view text);

// The closed range a numeric field accepts.
struct FieldRange {
  double min;
  double max;
};

// The field `name` as a finite number within `range`; `fallback` when the
// field is absent. Throws FieldError when it does not parse ("<name> is not a
// number: ..."), or is NaN, infinite or outside the range ("<name> must be a
// number from <min> to <max>").
double number_field(const Request& request, const std::string& name, double fallback, FieldRange range);

// The field `name`, which must be exactly one of `allowed` (letter case and
// all); `fallback` when absent. Throws FieldError naming the field and the
// words it takes otherwise.
std::string word_field(const Request& request, const std::string& name, const std::string& fallback,
                       std::initializer_list<const char*> allowed);
std::string word_field(const Request& request, const std::string& name, const std::string& fallback,
                       const std::vector<std::string>& allowed);

}  // namespace quorlen::service
