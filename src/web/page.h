// The setup page at "/", and 404 for every path that no route takes.
#ifndef VELMORA_WEB_PAGE_H_
#define VELMORA_WEB_PAGE_H_

#include <string_view>

#include "web/http.h"

namespace velmora {

// Public for tests: the page text, page.html embedded when the program is built and sent unchanged.
std::string_view setupPage();

void handlePage(Reply& w, const Request& r);

}  // namespace velmora

#endif  // VELMORA_WEB_PAGE_H_
