/*
 * Chooses the ending of an uploaded file's name from the name the client sent. Only a short ending
 * of ASCII letters and digits is taken over; otherwise each upload rule falls back to a fixed one.
 */
#include "service/upload_names.h"

#include <algorithm>
#include <string_view>

#include "service/endpoints.h"

namespace quorlen::service {

namespace {

// Longest suffix (dot included) taken from a client's file name.
constexpr std::size_t MAX_SUFFIX_CHARS = 16;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string file_name_suffix(const std::string& filename) {
  const std::size_t sep = filename.find_last_of("/\\");
  const std::string_view component =
      sep == std::string::npos ? std::string_view(filename) : std::string_view(filename).substr(sep + 1);
  const std::size_t dot = component.rfind('.');
  // No dot, only a leading dot (".profile") or a trailing dot ("clip.") gives no suffix;
  // "a.tar.gz" gives ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) return {};
  const std::string_view suffix = component.substr(dot);
  if (suffix.size() > MAX_SUFFIX_CHARS) return {};
  if (!std::all_of(suffix.begin() + 1, suffix.end(), is_ascii_alnum)) return {};
  return std::string(suffix);
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// "TAKE.WAV" gives ".wav", and "take" gives ".bin".
std::string prepare_audio_upload_suffix(const std::string&, const std::string& filename) {
  const std::string suffix = ascii_lower(file_name_suffix(filename));
  return suffix.empty() ? ".bin" : suffix;
}

// Any field but "video" gets ".wav" whatever its file name; a video keeps its letter case, so
// "Clip.MOV" gives ".MOV".
std::string mux_video_upload_suffix(const std::string& field, const std::string& filename) {
  if (field != "video") return ".wav";
  const std::string suffix = file_name_suffix(filename);
  return suffix.empty() ? ".mp4" : suffix;
}

}  // namespace quorlen::service
