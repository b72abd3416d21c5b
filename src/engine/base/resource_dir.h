// Where the engine's data files lie at run time.
//
// A packaged run is recognised by the install layout: a `web/` or `models/`
// directory beside the executable; that directory is then the unpack
// directory and the resource base. Any other run is a development run, whose
// resource base is the root of the source tree (fixed at build time).
// What lies under the base besides models/ is the shell's business.
//
// Thread safety: every function only reads the file system.
#pragma once

#include <string>

namespace quorlen {

// Directory holding the running executable (from /proc/self/exe).
std::string executable_dir();

// True when the executable sits in an install layout (see above).
bool is_packaged_run();

// The unpack directory of a packaged run; empty in a development run.
std::string unpack_dir();

// The resource base directory: the unpack directory or the source tree.
std::string resource_base_dir();

// models/ under `resource_dir`, or under the resource base when it is empty
// (not checked).
std::string models_dir(const std::string& resource_dir = {});

// models/silero-vad under the resource base directory (not checked).
std::string silero_dir();

// The folder of the voice isolation model's weights (htdemucs/ under
// `models_dir`), the names looked for there in order, and the first of them
// that exists ("" when none does).
std::string isolation_weights_folder(const std::string& models_dir);
extern const char* const ISOLATION_WEIGHT_NAMES[2];
std::string find_isolation_weights_in(const std::string& models_dir);
// The same, when there is one; otherwise throws std::runtime_error telling
// the user which file to put into which folder.
std::string require_isolation_weights_in(const std::string& models_dir);

}  // namespace quorlen
