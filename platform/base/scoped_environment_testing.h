// For tests: one environment variable set or unset for the life of a holder, and put back as it
// was afterwards. The environment is process-wide: one thread sets variables at a time.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace pvbase {

class TScopedEnvironment {
 public:
  // Sets name to value; a null value unsets it.
  TScopedEnvironment(const char* name, const char* value) : fName(name) {
    if (const char* old = getenv(name)) fOld = old;
    Set(value);
  }
  TScopedEnvironment(const char* name, const std::string& value)
      : TScopedEnvironment(name, value.c_str()) {}
  TScopedEnvironment(const char* name, const std::optional<std::string>& value)
      : TScopedEnvironment(name, value ? value->c_str() : nullptr) {}
  ~TScopedEnvironment() { Set(fOld ? fOld->c_str() : nullptr); }
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

 private:
  void Set(const char* value) {
    if (value) {
      setenv(fName, value, 1);
    } else {
      unsetenv(fName);
    }
  }

  const char* fName;
  std::optional<std::string> fOld;
};

}  // namespace pvbase
