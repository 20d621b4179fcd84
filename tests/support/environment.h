// Setting and removing environment variables in tests, on POSIX systems and on Windows (which has
// no setenv: _putenv_s with an empty value removes a variable there).
#pragma once

#include <cstdlib>

namespace pelcor::testing {

inline int SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  return _putenv_s(name, value);
#else
  return setenv(name, value, 1);
#endif
}

inline int UnsetEnv(const char* name) {
#if defined(_WIN32)
  return _putenv_s(name, "");
#else
  return unsetenv(name);
#endif
}

}  // namespace pelcor::testing
