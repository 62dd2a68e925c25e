// Feeds arbitrary datagrams to the MNDP decoder. AddressSanitizer catches any read outside the
// datagram; the checks below catch a record that breaks the decoder's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "mndp/parse.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  std::optional<velmora::mndp::Neighbour> n = velmora::mndp::Parse(datagram);
  if (!n)
    return 0;
  if (n->MAC.empty() && n->Identity.empty())
    std::abort();  // accepted without a MAC or an identity
  if (!n->MAC.empty() && n->MAC.size() != 17)
    std::abort();
  // Names not in UTF-8 are read in the PC's code page: at most three bytes of UTF-8 for each.
  if (n->IPv4.size() > 15 || n->Identity.size() > 3 * size || n->Board.size() > 3 * size)
    std::abort();
  for (const std::string* name :
       {&n->Identity, &n->Version, &n->Platform, &n->Board, &n->InterfaceName}) {
    if (!velmora::isValidUTF8(*name))
      std::abort();
  }
  return 0;
}
