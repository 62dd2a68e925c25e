// libcurl, loaded with the first download. Linked into the helper program ahead of the library
// itself, so that the linker finds every function here and does not make libcurl a dependency.
#include <curl/curl.h>

#include <cstdarg>

#include "platform/lazy_library.h"

namespace {
constexpr const char* kLibcurl = "libcurl.so.4";
}  // namespace

#define CURL_FUNCTION(ret, name, params, args, failed) \
  VELMORA_LAZY_FUNCTION(kLibcurl, ret, name, params, args, failed)

CURL_FUNCTION(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
CURL_FUNCTION(CURL*, curl_easy_init, (), (), nullptr)
CURL_FUNCTION(CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
CURL_FUNCTION(void, curl_easy_cleanup, (CURL * curl), (curl), void())
CURL_FUNCTION(const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl is missing")
CURL_FUNCTION(curl_slist*, curl_slist_append, (curl_slist * list, const char* data), (list, data),
              nullptr)
CURL_FUNCTION(void, curl_slist_free_all, (curl_slist * list), (list), void())

// The option's number tells the type of its one argument, as libcurl itself reads it.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  using AnyFunction = void (*)();
  static const auto real =
      reinterpret_cast<Setopt>(velmora::lazySymbol(kLibcurl, "curl_easy_setopt"));
  if (!real)
    return CURLE_FAILED_INIT;
  va_list arg;
#if defined(__clang__)
  // The header declares the option as an enum, which clang flags before "..."; its values are
  // ints, and libcurl reads its own arguments the same way.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(arg, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    result = real(curl, option, va_arg(arg, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    result = real(curl, option, va_arg(arg, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    result = real(curl, option, va_arg(arg, AnyFunction));
  else if (option < CURLOPTTYPE_BLOB)
    result = real(curl, option, va_arg(arg, curl_off_t));
  else
    result = real(curl, option, va_arg(arg, void*));
  va_end(arg);
  return result;
}
