// The port layer on POSIX systems (Linux; the browser opener also knows macOS).
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/error.hpp>

#include "platform/port.h"

extern char** environ;

namespace velmora {

namespace asio = boost::asio;
using boost::system::error_code;

const char kSystemName[] = "linux";
const char kNullDevice[] = "/dev/null";

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// The raw address bytes of an IPv4 or IPv6 socket address, or "" for any other family.
std::string addressBytes(const sockaddr* sa) {
  if (sa == nullptr)
    return "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return "";
}

}  // namespace

void prepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  // Failing leaves the limit as it was: the front's own cap on connections still holds.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

void openBrowser(const std::string& url) {
  // A child that exits must not stay behind as a zombie, and we never wait for the browser. A
  // short-lived intermediate child starts the opener and exits at once; we reap only that one.
  pid_t middle = fork();
  if (middle < 0)
    return;
  if (middle == 0) {
    // The helper raised its own file limit (prepareProcess); programs that still use select()
    // fail above FD_SETSIZE descriptors, so the opener and the browser get the usual limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > FD_SETSIZE) {
      limit.rlim_cur = FD_SETSIZE;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(url.c_str()), nullptr};
    // Like a process started without a console of its own: its messages go nowhere.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&files, fd, kNullDevice, fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t opener;
    posix_spawnp(&opener, kOpener, &files, nullptr, argv, environ);
    _exit(0);
  }
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

void secureZero(void* data, size_t size) {
  explicit_bzero(data, size);
}

namespace {

// Windows-1252 from 0x80 to 0x9F; the rest of its upper half is Latin-1. U+FFFD where it
// leaves a byte undefined.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

}  // namespace

std::string decodeAnsiText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    const char16_t u = b < 0x80 ? b : b < 0xA0 ? kWindows1252High[b - 0x80] : b;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

unsigned ansiCodePage() {
  return 1252;
}

std::error_code prepareListenSocket(NativeSocket s) {
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return std::error_code(errno, std::system_category());
  return {};
}

void waitForSocket(NativeSocket socket, bool write, std::chrono::milliseconds limit) {
  pollfd p{};
  p.fd = socket;
  p.events = static_cast<short>(POLLIN | (write ? POLLOUT : 0));
  ::poll(socket != kNoSocket ? &p : nullptr, socket != kNoSocket ? 1 : 0,
         static_cast<int>(limit.count()));
}

std::optional<std::vector<NetworkInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return std::nullopt;
  // getifaddrs gives one entry per address; gather them per interface name, in the order the
  // names first appear.
  std::vector<NetworkInterface> out;
  std::vector<std::string> names;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    size_t i = 0;
    while (i < names.size() && names[i] != a->ifa_name)
      i++;
    if (i == names.size()) {
      names.push_back(a->ifa_name);
      NetworkInterface ni;
      ni.index = if_nametoindex(a->ifa_name);
      ni.up = (a->ifa_flags & IFF_UP) != 0;
      ni.broadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
      out.push_back(std::move(ni));
    }
    std::string address = addressBytes(a->ifa_addr);
    std::string mask = addressBytes(a->ifa_netmask);
    if (!address.empty() && address.size() == mask.size())
      out[i].networks.push_back({std::move(address), std::move(mask)});
  }
  freeifaddrs(list);
  return out;
}

uint32_t zoneIndex(std::string_view zone) {
  if (zone.empty() || zone.size() >= IF_NAMESIZE)
    return 0;
  if (std::optional<uint32_t> index = zoneNumber(zone)) {
    char name[IF_NAMESIZE];
    return if_indextoname(*index, name) != nullptr ? *index : 0;
  }
  const std::string name(zone);
  return if_nametoindex(name.c_str());
}

error_code reportArrivalInterface(asio::ip::udp::socket& socket) {
  const int on = 1;
  if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return error_code(errno, boost::system::system_category());
  error_code ec;
  socket.native_non_blocking(true, ec);
  return ec;
}

Arrival receiveWithInterface(asio::ip::udp::socket& socket, asio::mutable_buffer buffer) {
  Arrival arrival;
  sockaddr_in from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    arrival.error = errno == EAGAIN || errno == EWOULDBLOCK
                        ? error_code(asio::error::would_block)
                        : error_code(errno, boost::system::system_category());
    return arrival;
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    arrival.error = asio::error::message_size;
    return arrival;
  }
  arrival.size = static_cast<size_t>(n);
  arrival.sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                           ntohs(from.sin_port));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival.interfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
    }
  }
  return arrival;
}

}  // namespace velmora
