// Where the application's data files lie at run time.
//
// A packaged run is recognised by the install layout: a `web/` or `models/`
// directory beside the executable; that directory is then the unpack
// directory and the resource base. Any other run is a development run, whose
// resource base is the root of the source tree (fixed at build time).
#pragma once

#include <string>

namespace quorlen {

// Directory holding the running executable (from /proc/self/exe).
std::string executable_dir();

// True when the executable sits in an install layout (see above).
bool is_packaged_run();

// The unpack directory of a packaged run; empty in a development run.
std::string unpack_dir();

// The directory under which web/ and models/ lie.
std::string resource_base_dir();

// models/silero-vad under the resource base directory (not checked).
std::string silero_dir();

// web/ under the resource base directory, or "" when it does not exist, in
// which case "❌ Error: Web directory not found at {path}" is printed first.
// Located anew at every call; only existence is tested.
std::string get_web_dir();

// The folder of the voice isolation model's weights (models/htdemucs under
// `resource_dir`, or under the resource base when it is empty), the names
// looked for there in order, and the first of them that exists ("" when
// none does).
std::string isolation_weights_dir(const std::string& resource_dir = {});
extern const char* const ISOLATION_WEIGHT_NAMES[2];
std::string find_isolation_weights(const std::string& resource_dir = {});
// The same, when there is one; otherwise throws std::runtime_error telling
// the user which file to put into which folder.
std::string require_isolation_weights(const std::string& resource_dir = {});

}  // namespace quorlen
