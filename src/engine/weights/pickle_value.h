// The values a pickle stream holds, as the restricted unpickler
// (pickle_reader.h) builds them.
//
// Memory: containers are freed without recursion, however deep they nest.
// Thread safety: PickleValue is a value type whose containers are shared
// between copies (as Python objects are shared), so a value tree must not be
// mutated by two threads.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen::weights {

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

}  // namespace quorlen::weights
