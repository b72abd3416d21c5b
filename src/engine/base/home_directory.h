// The user's home directory, for the folders offered to save into.
//
// Thread safety: reads the environment and the password database only
// (reentrantly); safe on any thread while nothing changes HOME.
#pragma once

#include <string>

namespace quorlen {

// $HOME when it is set and not empty; otherwise the home directory of the
// process's user in the password database; "/" when neither names one.
// Never throws for a missing entry.
std::string home_directory();

}  // namespace quorlen
