// The numeric form-field parser on any bytes: it never throws (parse_decimal)
// or throws only FieldError (number_field); an accepted value lies in the
// field's range, and the shortest text of a finite number reads back as
// the same number.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/form_fields.h"

using namespace quorlen::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<double> value = parse_decimal(text);
  if (value && std::isfinite(*value)) {
    char buf[64];
    const auto written = std::to_chars(buf, buf + sizeof buf, *value);
    const std::optional<double> again = parse_decimal(std::string_view(buf, written.ptr - buf));
    if (!again || *again != *value) __builtin_trap();
  }
  Request request;
  request.fields["amount"] = std::string(text);
  const FieldRange range{-70.0, 1.0};
  try {
    const double v = number_field(request, "amount", 0.5, range);
    if (!(v >= range.min && v <= range.max)) __builtin_trap();
  } catch (const FieldError&) {
  }
  return 0;
}
