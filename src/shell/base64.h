// Base64 decoding for the bridge: the page hands its files over as Base64
// text, whole or in pieces cut anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorlen::shell {

// A Base64 text whose length or padding does not fit.
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lenient streaming Base64 decoder, standard alphabet (RFC 4648, section 4).
// Characters outside the alphabet and '=' are skipped wherever they stand;
// a '=' that does not close a group of four, data after the closing padding,
// and a final group that is neither complete nor correctly padded are
// errors. The text may arrive in pieces cut anywhere.
class Base64Decoder {
 public:
  // Decodes `text` onto the output. Throws Base64Error on misplaced padding.
  void feed(std::string_view text);
  // Ends the text: throws Base64Error when the last group is incomplete.
  // Returns the decoded bytes (moved out; the decoder is then empty).
  std::string finish();
  std::size_t decoded_size() const { return out_.size(); }

 private:
  std::string out_;
  uint32_t group_ = 0;   // bits of the group being read
  int group_chars_ = 0;  // data characters in the current group, 0..3
  int pads_ = 0;         // '=' seen for the current group
  bool closed_ = false;  // padding has ended the text
  std::size_t data_chars_ = 0;
};

// Decodes a whole Base64 text (rules of Base64Decoder). Throws Base64Error.
std::string decode_base64(std::string_view text);

}  // namespace quorlen::shell
