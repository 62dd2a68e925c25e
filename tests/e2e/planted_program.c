// A stand-in for a program or DLL planted beside the Windows helper (an explorer.exe, a DLL named
// like a system one): wherever it is started or loaded, it leaves an empty file named after
// itself with ".mark" added. Built as velmora-planted-program.exe and, with PLANTED_LIBRARY,
// as velmora-planted-library.dll.
#include <windows.h>

static void leaveMark(HMODULE self) {
  wchar_t path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH)
    return;
  lstrcpyW(path + n, L".mark");
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file != INVALID_HANDLE_VALUE)
    CloseHandle(file);
}

#ifdef PLANTED_LIBRARY
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH)
    leaveMark(self);
  return TRUE;
}
#else
int main(void) {
  leaveMark(NULL);
  return 0;
}
#endif
