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
// Memory: containers are freed without recursion, however deep they nest,
// and nothing of a refused stream stays allocated.
// Thread safety: unpickle() is reentrant; PickleValue is a value type whose
// containers are shared between copies (as Python objects are shared), so a
// value tree must not be mutated by two threads.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen::separation {

class PickleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Far beyond what a weight file holds (a few thousand values, nested a few
// levels deep), small enough to bound the reader's memory and work.
inline constexpr std::size_t MAX_PICKLE_VALUES = 1'000'000;  // values pushed in all
inline constexpr std::size_t MAX_PICKLE_DEPTH = 100;         // containers inside containers

struct PickleValue {
  enum class Kind { None, Bool, Int, Float, String, Bytes, List, Tuple, Dict, Global, Object, Native };

  Kind kind = Kind::None;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0.0;
  std::string text;  // String and Bytes contents; "module name" for Global and Object
  // List and Tuple elements; Object: the constructor arguments (may be empty).
  std::shared_ptr<std::vector<PickleValue>> items;
  // Dict entries in insertion order.
  std::shared_ptr<std::vector<std::pair<PickleValue, PickleValue>>> entries;
  // A value built by a hook (for instance a tensor).
  std::shared_ptr<std::any> native;

  static PickleValue none() { return {}; }
  static PickleValue from_bool(bool v);
  static PickleValue from_int(int64_t v);
  static PickleValue from_float(double v);
  static PickleValue from_string(std::string v, Kind kind = Kind::String);
  static PickleValue list(Kind kind = Kind::List);
  static PickleValue dict();
  static PickleValue global(std::string qualified_name);
  static PickleValue object(std::string class_name, std::vector<PickleValue> args = {});
  static PickleValue from_native(std::any v);

  bool is(Kind k) const { return kind == k; }
  // Dict lookup by string key; nullptr when absent or not a dict.
  const PickleValue* find(std::string_view key) const;
  // Short description for error messages ("int", "str", "object fractions Fraction", ...).
  std::string describe() const;
};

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

}  // namespace quorlen::separation
