// The loopback guard around every route. A page on any web site can make the user's browser
// send requests to 127.0.0.1; a rebinding attack can even make them look same-origin. Such a
// request carries the attacker's host name, so only requests addressed to a loopback name pass.
#ifndef VELMORA_WEB_LOCAL_ONLY_H_
#define VELMORA_WEB_LOCAL_ONLY_H_

#include "web/http.h"
#include "web/routes.h"

namespace velmora {

// Whether a route acts: scans the LAN or changes a router.
enum class Acts { kNo, kYes };

// Puts the guard in front of `next` that lets through only requests whose host is "127.0.0.1",
// "localhost", "::1" or "[::1]" (with or without a port); every other request gets 421
// "Unrecognised host.". For a route that acts, a request that names another web site's page
// as its origin gets 403 as well: any page can make the browser post to the helper (a form, a
// fetch that needs no preflight), and although it cannot read the answer, the scan or the
// configure would still run. So does one whose Sec-Fetch-Site names anything but the helper's
// own origin or the user's own typing: a page of another site can open the event stream, which
// scans, without naming itself as the origin. Routes that only answer (the page, the ping that the
// dashboard reads across origins) take every origin.
GuardedHandler localOnly(Handler next, Acts acts = Acts::kNo);

}  // namespace velmora

#endif  // VELMORA_WEB_LOCAL_ONLY_H_
