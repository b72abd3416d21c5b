// Name endings taken from the file names that clients send: whatever the
// name, the ending is a short "." followed by ASCII letters and digits (or
// one of the fixed defaults), so it can never change the directory or the
// meaning of a temporary path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/endpoints.h"
#include "service/upload_names.h"

namespace {

void check_ending(const std::string& ending) {
  if (ending.size() < 2 || ending.size() > 16 || ending[0] != '.') __builtin_trap();
  for (std::size_t i = 1; i < ending.size(); ++i) {
    const char c = ending[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string suffix = quorlen::service::file_name_suffix(name);
  if (!suffix.empty()) {
    check_ending(suffix);
    // It is the end of the name's last component.
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      __builtin_trap();
  }
  const std::string prepared = quorlen::service::prepare_audio_upload_suffix("file", name);
  check_ending(prepared);
  if (prepared != quorlen::service::ascii_lower(prepared)) __builtin_trap();
  check_ending(quorlen::service::mux_video_upload_suffix("video", name));
  if (quorlen::service::mux_video_upload_suffix(name, name) != ".wav" && name != "video") __builtin_trap();
  return 0;
}
