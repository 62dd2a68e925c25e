#include "platform/open_browser.h"

#include <windows.h>

namespace velmora {

void openBrowser(const std::string& url) {
  // The Windows shell hands an http URL to the default browser.
  std::string command = "explorer \"" + url + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace velmora
