// Where the tests find the trees they read: the source tree (models/, web/,
// deploy/), the shared fixtures and this build's folder (the programs).
// Absolute paths without a trailing slash, fixed when the build was
// configured. They are compiled into one object only, so that every other
// test object is the same wherever the tree is checked out.
#pragma once

#include <string>

namespace quorlen::testing {

const std::string& source_dir();
const std::string& shared_dir();
const std::string& build_dir();

}  // namespace quorlen::testing
