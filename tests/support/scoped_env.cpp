/*
 * Reads a variable's old value, changes it, and undoes the change on destruction.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace quorlen::testing {

std::optional<std::string> env_value(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// name_ is declared before previous_, so it is already filled when env_value() reads it; the
// moved-from `name` is not used again.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(env_value(name_)) {
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace quorlen::testing
