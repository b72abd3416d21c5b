// "name: value" lines, as sndfile-info, /proc/cpuinfo and /proc/self/status
// print them.
#pragma once

#include <optional>
#include <string>

namespace quorlen::testing {

// The value on the first line of `text` that starts with `name` followed by
// blanks or tabs (or nothing) and a colon: the rest of the line after the
// colon, without the blanks and tabs around it. Nothing when no line has it.
// "cpu" does not find a "cpu MHz : 2400" line.
std::optional<std::string> field_value(const std::string& text, const std::string& name);

// The first word of the value (a figure without its unit, say); "" when
// there is no such line.
std::string field_word(const std::string& text, const std::string& name);

// The whole of /proc/self/status's `name` figure ("VmHWM", "VmRSS") in kB,
// or -1 when there is none.
long proc_status_kb(const std::string& name);

// Starts this process's peak resident memory (VmHWM) afresh from what it
// holds now.
void reset_peak_rss();

// Whether this process's resident memory follows what the code holds. Under
// AddressSanitizer it does not: freed blocks wait in the allocator's
// quarantine (256 MiB by default) before they are used again.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool RESIDENT_MEMORY_FOLLOWS_THE_CODE = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool RESIDENT_MEMORY_FOLLOWS_THE_CODE = false;
#else
inline constexpr bool RESIDENT_MEMORY_FOLLOWS_THE_CODE = true;
#endif
#else
inline constexpr bool RESIDENT_MEMORY_FOLLOWS_THE_CODE = true;
#endif

}  // namespace quorlen::testing
