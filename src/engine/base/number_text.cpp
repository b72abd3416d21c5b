/*
 * Turns doubles into text by two routes: printf for a set number of decimals, std::to_chars for
 * the shortest digits that read back the same. The fixed, shortest and repr forms first let
 * special_text answer for NaN and infinities, so their digit code sees finite values; level_text
 * goes straight to printf. float_repr takes the scientific form apart and lays its digits out
 * again.
 */
#include "engine/base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quorlen {
namespace {

// Text for the values that have no digits; empty for finite values.
std::string special_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return {};
}

}  // namespace

std::string fixed_text(double value, int decimals) {
  std::string special = special_text(value);
  if (!special.empty()) return special;
  // Enough for the widest finite double (309 integer digits) with the
  // largest supported number of decimals.
  constexpr int MAX_DECIMALS = 64;
  if (decimals < 0) decimals = 0;
  if (decimals > MAX_DECIMALS) decimals = MAX_DECIMALS;
  // printf rounds the exact binary value, ties to even, and keeps the sign of
  // a negative zero.
  char buffer[400];
  // At most a sign, 309 digits, the point, 64 decimals and the terminator: 376 bytes, so nothing
  // is cut.
  int size = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return std::string(buffer, static_cast<std::size_t>(size));
}

std::string shortest_text(double value) {
  std::string special = special_text(value);
  if (!special.empty()) return special;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return fixed_text(value, 17);
  return std::string(buffer, end);
}

std::string float_repr(double value) {
  std::string special = special_text(value);
  if (!special.empty()) return special;

  // Shortest round-trip digits and decimal exponent, from "d.ddde±xx".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return fixed_text(value, 17);
  std::string sci(buffer, end);

  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // atoi accepts the leading plus of "+03" and gives 3.
  int exponent = std::atoi(sci.c_str() + e_pos + 1);

  if (exponent >= -4 && exponent < 16) {
    std::string text = sign;
    if (exponent >= 0) {
      // 1500 arrives as digits "15", exponent 3: int_len is 4, so two zeros and ".0" follow. 12.5
      // has "125" and int_len 2, which splits the digits.
      std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        text += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        text += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // 0.00125 has digits "125" and exponent -3, so two zeros come before them.
      text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return text;
  }

  std::string text = sign + digits.substr(0, 1);
  if (digits.size() > 1) text += "." + digits.substr(1);
  int magnitude = std::abs(exponent);
  text += exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) text += '0';
  text += std::to_string(magnitude);
  return text;
}

std::string level_text(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  std::string text = buf;
  std::replace(text.begin(), text.end(), '.', ',');
  // Negative infinity passes here too, so its hyphen also becomes the typographic minus.
  if (!text.empty() && text[0] == '-') text = "\u2212" + text.substr(1);
  return text;
}

}  // namespace quorlen
