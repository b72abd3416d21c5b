// Number text used in filter arguments, HTTP headers and the user's messages.
#pragma once

#include <string>

namespace quorlen {

// Fixed-point text with `decimals` digits (0..64) after the point: round to nearest,
// ties to even on the exact binary value (printf rules); a negative zero keeps
// its sign ("-0.0000"). NaN gives "nan", infinities "inf" / "-inf".
std::string fixed_text(double value, int decimals);

// The shortest decimal text that reads back as the same double
// (std::to_chars shortest form), e.g. 0.1 -> "0.1", 1e-07 -> "1e-07".
std::string shortest_text(double value);

// Shortest round-trip text in the style of a floating-point repr: a whole
// value keeps ".0" ("-23.0"); decimal exponents -4..15 positional, others in
// exponent notation with a sign and at least two exponent digits
// ("1e-05", "1e+16"); "inf", "-inf", "nan".
std::string float_repr(double value);

// A level for the user's eyes (LUFS, dB): one decimal, a decimal comma and
// a typographic minus ("\u221223,0").
std::string level_text(double value);

}  // namespace quorlen
