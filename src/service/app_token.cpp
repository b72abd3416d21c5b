/*
 * Draws bytes from the kernel's random source, spells a token from them six bits at a time, and
 * compares two texts without stopping at the first difference.
 */
#include "service/app_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace quorlen::service {

void secure_random_bytes(void* out, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes + got, n - got, 0);
    if (r < 0) {
      // A signal that interrupts the call is no failure; any other error throws, so no caller goes
      // on with a partly filled buffer.
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
}

std::string make_app_token() {
  unsigned char bytes[32];
  secure_random_bytes(bytes, sizeof bytes);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  // 32 bytes are 256 bits: 42 letters take 252 of them, and the last 4 are shifted up by 2 to make
  // the 43rd.
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

bool constant_time_equals(const std::string& a, const std::string& b) {
  // The length of the token is not secret; the content is compared in full.
  volatile unsigned char diff = static_cast<unsigned char>(a.size() != b.size());
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // The loop has no early exit, and `volatile` makes each step really happen.
  for (std::size_t i = 0; i < n; ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace quorlen::service
