// Whether the test runs under Wine, which behaves like Windows in most but not all respects:
// its Schannel does not check a server's chain against the system store, so a test that expects
// a refusal from that store proves nothing there and skips.
#ifndef VELMORA_TESTS_SUPPORT_UNDER_WINE_H_
#define VELMORA_TESTS_SUPPORT_UNDER_WINE_H_

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::test_support {

inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace velmora::test_support

#endif  // VELMORA_TESTS_SUPPORT_UNDER_WINE_H_
