// setenv and unsetenv for the tests' Windows build, where the C library has only _putenv_s. The
// build passes this header to every test program on Windows (-include), so the tests set their
// environment the same way on every system.
#ifndef VELMORA_TESTS_SUPPORT_WINDOWS_TEST_ENV_H_
#define VELMORA_TESTS_SUPPORT_WINDOWS_TEST_ENV_H_

#ifdef _WIN32
#include <stdlib.h>

// Windows keeps no empty variables: "" removes it, as unsetenv would.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr)
    return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "") == 0 ? 0 : -1;
}
#endif

#endif  // VELMORA_TESTS_SUPPORT_WINDOWS_TEST_ENV_H_
