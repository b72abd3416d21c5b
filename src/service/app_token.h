// The per-process access token and its comparison.
#pragma once

#include <string>

namespace quorlen::service {

// 32 bytes from the operating system's secure random source (getrandom),
// URL-safe Base64 (RFC 4648 section 5) without padding: 43 characters.
// Throws std::runtime_error if the random source fails.
std::string make_app_token();

// Whole-text equality in time independent of where the texts differ.
bool constant_time_equals(const std::string& a, const std::string& b);

}  // namespace quorlen::service
