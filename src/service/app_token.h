// The per-process access token and its comparison.
#pragma once

#include <cstddef>
#include <string>

namespace quorlen::service {

// Fills `out` with `n` bytes from the operating system's secure random
// source (getrandom). Throws std::runtime_error if the source fails.
void secure_random_bytes(void* out, std::size_t n);

// 32 bytes from the operating system's secure random source (getrandom),
// URL-safe Base64 (RFC 4648 section 5) without padding: 43 characters.
// Throws std::runtime_error if the random source fails.
std::string make_app_token();

// Whole-text equality in time independent of where the texts differ.
bool constant_time_equals(const std::string& a, const std::string& b);

}  // namespace quorlen::service
