/*
 * Turns three paths given as macros at compile time into strings, each built on the first call of
 * its function and handed out by reference to that one static object.
 */
#include "support/locations.h"

#if !defined(QUORLEN_SOURCE_DIR) || !defined(QUORLEN_SHARED_DIR) || !defined(QUORLEN_BINARY_DIR)
#error "QUORLEN_SOURCE_DIR, QUORLEN_SHARED_DIR and QUORLEN_BINARY_DIR must be defined by the build"
#endif

namespace quorlen::testing {

const std::string& source_dir() {
  static const std::string dir = QUORLEN_SOURCE_DIR;
  return dir;
}

const std::string& shared_dir() {
  static const std::string dir = QUORLEN_SHARED_DIR;
  return dir;
}

const std::string& build_dir() {
  static const std::string dir = QUORLEN_BINARY_DIR;
  return dir;
}

}  // namespace quorlen::testing
