/*
 * Turns Base64 text into bytes one character at a time, so the text may be cut anywhere between
 * two calls of feed. Bits that do not yet fill a byte wait in group_ for the next character, and
 * finish checks that the text ended on a whole or correctly padded group. decode_base64 runs both
 * steps on a text held in one piece.
 */
#include "shell/base64.h"

#include <array>

namespace quorlen::shell {

namespace {

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> BASE64_TABLE = make_table();

}  // namespace

void Base64Decoder::feed(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      if (closed_) throw Base64Error("Excess padding after the end of the data");
      if (group_chars_ < 2) throw Base64Error("Incorrect padding");
      // A group closes when data and padding characters add up to four: two and two, or three and
      // one.
      if (group_chars_ + ++pads_ == 4) closed_ = true;
      continue;
    }
    // The table holds -1 for characters outside the alphabet.
    const int v = BASE64_TABLE[c];  // NOLINT(bugprone-signed-char-misuse)
    if (v < 0) continue;            // not in the alphabet: skipped
    if (closed_) throw Base64Error("Excess data after padding");
    if (pads_ > 0) throw Base64Error("Incorrect padding");
    ++data_chars_;
    switch (group_chars_) {
      case 0:
        group_ = static_cast<uint32_t>(v);
        group_chars_ = 1;
        break;
      case 1:
        // Traced for "TWFu", values 19, 22, 5 and 46: 19<<2 | 22>>4 is 77 'M' with 6 left over,
        // 6<<4 | 5>>2 is 97 'a' with 1 left over, and 1<<6 | 46 is 110 'n'.
        out_.push_back(static_cast<char>((group_ << 2) | (static_cast<uint32_t>(v) >> 4)));
        group_ = static_cast<uint32_t>(v) & 0x0f;
        group_chars_ = 2;
        break;
      case 2:
        out_.push_back(static_cast<char>((group_ << 4) | (static_cast<uint32_t>(v) >> 2)));
        group_ = static_cast<uint32_t>(v) & 0x03;
        group_chars_ = 3;
        break;
      default:
        out_.push_back(static_cast<char>((group_ << 6) | static_cast<uint32_t>(v)));
        group_ = 0;
        group_chars_ = 0;
        break;
    }
  }
}

std::string Base64Decoder::finish() {
  // A closed text keeps group_chars_ at 2 or 3, so the checks below must not run for it.
  if (!closed_) {
    if (group_chars_ == 1)
      throw Base64Error("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars_) +
                        ") cannot be 1 more than a multiple of 4");
    if (group_chars_ != 0 || pads_ != 0) throw Base64Error("Incorrect padding");
  }
  std::string out = std::move(out_);
  *this = Base64Decoder{};
  return out;
}

std::string decode_base64(std::string_view text) {
  Base64Decoder decoder;
  decoder.feed(text);
  return decoder.finish();
}

}  // namespace quorlen::shell
