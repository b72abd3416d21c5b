// A restricted reader for Python pickle streams (protocols 2 to 5), enough
// for weight files written by torch.save and the module trees of
// TorchScript archives.
//
// Nothing in the stream is ever executed or imported. A class or function
// reference (GLOBAL, STACK_GLOBAL) is kept as its "module name" text; calling
// it (REDUCE, NEWOBJ) is offered to the caller's `reduce` hook, which may build
// a value for the few constructors it knows; everything else becomes an opaque
// object that remembers only its class name. An opaque object's state (BUILD)
// goes to the caller's `build` hook, which may turn the object into a value
// of its own; without one the state is dropped. Persistent ids (BINPERSID) go
// to the caller's `persistent_load` hook.
//
// Errors: a malformed stream, an opcode outside the supported set, a
// structural misuse (APPEND on a non-list, a missing memo entry, ...), more
// than MAX_PICKLE_VALUES values, containers nested deeper than
// MAX_PICKLE_DEPTH, or a container that contains itself throws PickleError
// whose message names the opcode and its byte position.
//
// Memory: nothing of a refused stream stays allocated (the values and how
// they are freed: pickle_value.h). Thread safety: unpickle() is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/weights/pickle_value.h"

namespace quorlen::weights {

class PickleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Far beyond what a weight file holds (a few thousand values, nested a few
// levels deep), small enough to bound the reader's memory and work.
inline constexpr std::size_t MAX_PICKLE_VALUES = 1'000'000;  // values pushed in all
inline constexpr std::size_t MAX_PICKLE_DEPTH = 100;         // containers inside containers

struct PickleHooks {
  // BINPERSID: receives the persistent id, returns the value it stands for.
  // Absent → PickleError.
  std::function<PickleValue(const PickleValue& pid)> persistent_load;
  // REDUCE / NEWOBJ on a class reference: returns the built value, or nullopt
  // to let the call become an opaque object of that class.
  std::function<std::optional<PickleValue>(const std::string& qualified_name, const PickleValue& args)> reduce;
  // BUILD on an opaque object: receives the object and its state, returns
  // the value the object becomes (its state, say), or nullopt to leave it
  // as it is with the state dropped.
  std::function<std::optional<PickleValue>(const PickleValue& object, const PickleValue& state)> build;
};

// Reads one pickled object from `data` (up to its STOP opcode).
PickleValue unpickle(std::string_view data, const PickleHooks& hooks);

// The integers of a tuple or list (a tensor's size or stride, say); throws
// PickleError naming `what` for anything else.
std::vector<int64_t> int_tuple(const PickleValue& v, const char* what);

}  // namespace quorlen::weights
