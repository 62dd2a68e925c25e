// Everything in which the operating systems differ, in one place: this header declares it,
// port_posix.cpp and port_windows.cpp implement it, and no other file asks which system it is
// built for.
#ifndef VELMORA_PLATFORM_PORT_H_
#define VELMORA_PLATFORM_PORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace velmora {

// The system, as the discover reply's "system" names it: "windows" or "linux".
extern const char kSystemName[];

// The file that takes and gives nothing: "NUL" on Windows, "/dev/null" elsewhere.
extern const char kNullDevice[];

// The process.

// Settings needed before the helper starts serving. A write to a connection the peer has closed
// must fail with an error, not end the process; standard output and error take the bytes
// written to them unchanged; the process may open as many files and sockets as the system lets
// it (on POSIX the soft limit is raised to the hard one: Debian's soft limit of 1,024 is less
// than the front may keep open beside the scans' and the deliveries' own sockets).
void prepareProcess();

// Starts the system's URL opener with `url` and does not wait for it. Every failure is
// swallowed: the console banner already shows the URL.
void openBrowser(const std::string& url);

// Time and memory.

// `t` broken down in the local time zone, and in UTC, for the fatal log line and the Date
// header. Safe to call from any thread.
std::tm localTime(std::time_t t);
std::tm utcTime(std::time_t t);

// Sets `size` bytes at `data` to zero, even when nothing reads them afterwards: for secrets (a
// router password, the request that carried it) before their memory goes back to the
// allocator. The compiler may not drop it as a dead store.
void secureZero(void* data, size_t size);

// Text.

// `bytes` read in this PC's ANSI code page, as UTF-8: the code page in which a Windows PC's
// programs (WinBox among them) write text that is not Unicode. Windows asks the system for it;
// elsewhere it is Windows-1252, the one most PCs use. A byte that the code page leaves undefined,
// or that it reads as a C1 control character, becomes U+FFFD.
std::string decodeAnsiText(std::string_view bytes);

// The number of that code page: on Windows the system's (its default locale's), 1252 elsewhere.
unsigned ansiCodePage();

// Sockets.

// The system's handle of an open socket (a SOCKET on Windows, a descriptor elsewhere), as Asio
// names it; a socket's native_handle() converts to it.
using NativeSocket = boost::asio::detail::socket_type;
inline constexpr NativeSocket kNoSocket = boost::asio::detail::invalid_socket;

// Sets the options of the HTTP front's listening socket `s`, open and not yet bound, so that a
// bound port keeps meaning "one helper listens here" on every system; returns the system's
// error. POSIX systems set address reuse (a restarted helper can bind while old connections
// linger, and a second listener is still refused). Windows sets exclusive use and never address
// reuse: there address reuse lets a second process bind a port another one is listening on.
std::error_code prepareListenSocket(NativeSocket s);

// Waits at most `limit` until `socket`, which a library drives itself in non-blocking mode
// (libssh's), can be read from, or also written to when `write`. With no socket (kNoSocket) it
// only sleeps, which still keeps a retry loop from spinning.
void waitForSocket(NativeSocket socket, bool write, std::chrono::milliseconds limit);

// Network interfaces and IPv6 zones.

// One address of an interface with its network mask, as raw bytes in network order: 4 bytes
// for IPv4, 16 for IPv6.
struct InterfaceNetwork {
  std::string address;
  std::string mask;
};

struct NetworkInterface {
  uint32_t index = 0;  // as the system numbers it: the zone of its link-local addresses
  bool up = false;
  bool broadcast = false;
  std::vector<InterfaceNetwork> networks;
};

// This PC's interfaces in the system's order, or none when they cannot be listed.
std::optional<std::vector<NetworkInterface>> listInterfaces();

// The index of this PC's interface that IPv6 zone `zone` names, or 0 when it names none. A zone
// says which interface a link-local address (fe80::/10) is reached through: the same
// link-local address can exist on every link, so it means nothing without one. Linux takes the
// interface's name or its index ("fe80::1%eth0", "fe80::1%3"), Windows its index alone
// ("fe80::1%12"), as each system writes zones itself.
uint32_t zoneIndex(std::string_view zone);

// `zone` read as an interface index: decimal digits only, 1 to 4294967295. Shared by the
// systems' zoneIndex.
inline std::optional<uint32_t> zoneNumber(std::string_view zone) {
  if (zone.empty() || zone.size() > 10)
    return std::nullopt;
  uint64_t n = 0;
  for (char c : zone) {
    if (c < '0' || c > '9')
      return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > UINT32_MAX)
    return std::nullopt;
  return static_cast<uint32_t>(n);
}

// Datagrams with their arrival interface.

// A router's IPv6 link-local address is reached through the interface its discovery answer
// arrived on alone, so the address needs that interface's index as its zone. The system
// reports it for each datagram once asked (IP_PKTINFO).
struct Arrival {
  size_t size = 0;
  boost::asio::ip::udp::endpoint sender;
  uint32_t interfaceIndex = 0;  // 0 when the system did not say
  // boost::asio::error::would_block when no datagram was waiting; message_size for one longer
  // than the buffer, which is then dropped.
  boost::system::error_code error;
};

// Asks the system to report the arrival interface of every datagram on `socket`, an open IPv4
// UDP socket, and makes its receives return at once when nothing is waiting.
boost::system::error_code reportArrivalInterface(boost::asio::ip::udp::socket& socket);

// Takes one waiting datagram from `socket` into `buffer`, without blocking.
Arrival receiveWithInterface(boost::asio::ip::udp::socket& socket,
                             boost::asio::mutable_buffer buffer);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_PORT_H_
