// A host written in brackets ("[::1]") is the form an IPv6 address takes inside a URL; as a
// host on its own it is neither an address nor a name. The system resolvers disagree about it:
// glibc's refuses it, Winsock's strips the brackets and dials what is inside. The helper refuses
// it itself, before any resolver sees it, so it answers the same on every system.
#ifndef VELMORA_PLATFORM_BRACKETED_HOST_H_
#define VELMORA_PLATFORM_BRACKETED_HOST_H_

#include <string_view>

namespace velmora {

inline bool isBracketedHost(std::string_view host) {
  return host.find_first_of("[]") != std::string_view::npos;
}

// What the lookup of such a host says, in the words of glibc's resolver, which refused it
// before this check existed.
inline constexpr const char* kBracketedHostLookupError = "Name or service not known";
inline constexpr const char* kBracketedHostNotFound = "Host not found (authoritative)";

}  // namespace velmora

#endif  // VELMORA_PLATFORM_BRACKETED_HOST_H_
