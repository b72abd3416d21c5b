// Name endings of stored uploads, taken from the file names clients send.
// A client's name is outside input: only a short suffix of ASCII letters
// and digits is ever taken from it.
#pragma once

#include <string>

namespace quorlen::service {

// The suffix of a client's file name: from the last "." of its final
// component to the end, when that dot is neither the first nor the last
// character of the component; otherwise "". Both "/" and "\" end a
// component (browsers on some systems send whole paths). A suffix is kept
// only when it is at most 16 characters long (dot included) and its
// characters after the dot are ASCII letters and digits; anything else
// (NUL, separators, non-UTF-8 bytes, "-" options, over-long text) counts as
// no suffix.
std::string file_name_suffix(const std::string& filename);

// ASCII letters in lower case, every other byte unchanged.
std::string ascii_lower(std::string text);

}  // namespace quorlen::service
