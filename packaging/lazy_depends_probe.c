/* Never run: it exists so that its needed libraries name libcurl and libssh, which the helper
   itself loads only when first used, and dpkg-shlibdeps can tell the packages they come from. */
#include <curl/curl.h>
#include <libssh/libssh.h>

int main(void) {
  return curl_version() != 0 && ssh_version(0) != 0 ? 0 : 1;
}
