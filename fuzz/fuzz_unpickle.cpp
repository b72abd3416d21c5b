// The restricted unpickler on any bytes: it either gives a value or throws
// PickleError; it never crashes, leaks, recurses without bound or runs
// anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/weights/pickle_reader.h"

using quorlen::weights::PickleError;
using quorlen::weights::PickleHooks;
using quorlen::weights::PickleValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  PickleHooks hooks;
  // As the weight-file readers do: persistent ids and a few constructors
  // become values of their own, holding what the stream gave them.
  hooks.persistent_load = [](const PickleValue& pid) { return PickleValue::object("persistent", {pid}); };
  hooks.reduce = [](const std::string& name, const PickleValue& args) -> std::optional<PickleValue> {
    if (name == "collections OrderedDict") return PickleValue::dict();
    if (name == "fractions Fraction") return PickleValue::object(name, *args.items);
    return std::nullopt;
  };
  // As the TorchScript reader does: a module becomes its attributes.
  hooks.build = [](const PickleValue&, const PickleValue& state) -> std::optional<PickleValue> {
    if (state.is(PickleValue::Kind::Dict)) return state;
    return std::nullopt;
  };
  try {
    const PickleValue v = unpickle(std::string_view(reinterpret_cast<const char*>(data), size), hooks);
    (void)v.describe();
    (void)v.find("state");
  } catch (const PickleError&) {
  }
  return 0;
}
