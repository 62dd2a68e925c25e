// Shows a URL in the user's default browser.
#ifndef VELMORA_PLATFORM_OPEN_BROWSER_H_
#define VELMORA_PLATFORM_OPEN_BROWSER_H_

#include <string>

namespace velmora {

// Starts the system's URL opener with `url` and does not wait for it. Every failure is
// swallowed: the console banner already shows the URL.
void openBrowser(const std::string& url);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_OPEN_BROWSER_H_
