// One environment variable changed for a scope: set (or unset) when the
// object is made, put back as it was when it goes. The environment is the
// process's: make these before any thread that reads it is started, and let
// them go after such threads have ended.
#pragma once

#include <optional>
#include <string>

namespace quorlen::testing {

class ScopedEnv {
 public:
  // `value` empty (nullopt): the variable is unset for the scope.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // The value it had before, if it had one.
  const std::optional<std::string>& previous() const { return previous_; }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The variable's value, if it is set.
std::optional<std::string> env_value(const std::string& name);

}  // namespace quorlen::testing
