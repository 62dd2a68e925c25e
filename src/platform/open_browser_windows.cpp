#include "platform/open_browser.h"

#include <windows.h>

#include <string>

namespace velmora {

void openBrowser(const std::string& url) {
  // The Windows shell hands an http URL to the default browser. It is started by its full path:
  // by bare name, CreateProcess would first look in the program's own folder and the working
  // folder, where a planted explorer.exe would run instead (a Downloads folder, say).
  wchar_t windows[MAX_PATH];
  UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return;
  std::wstring shell = std::wstring(windows, length) + L"\\explorer.exe";
  int wideLength =
      MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
  std::wstring wideURL(static_cast<size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wideURL.data(),
                      wideLength);
  std::wstring command = L"\"" + shell + L"\" \"" + wideURL + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(shell.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace velmora
