// The port layer on Windows. winsock2.h must come before windows.h and the other socket
// headers, and those before the IP helper headers.
#include <winsock2.h>

#include <windows.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <cstring>

#include <boost/asio/error.hpp>

#include "platform/port.h"

namespace velmora {

namespace asio = boost::asio;
using boost::system::error_code;

const char kSystemName[] = "windows";
const char kNullDevice[] = "NUL";

namespace {

// The system DLLs that the program imports by delay-loading (velmora_delay_load in the build)
// are loaded at their first call and looked for in System32 alone, never in the program's own
// folder, where a planted DLL of the same name could wait. This runs before any other static
// initialiser, so none can load one earlier.
#if defined(__GNUC__)
__attribute__((constructor(101))) void searchSystemFolderOnly() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
#endif  // MSVC's linker sets the same for all imports (/DEPENDENTLOADFLAG in the build)

// Interface types that carry broadcasts; point-to-point links, tunnels and loopback do not.
bool canBroadcast(IFTYPE type) {
  switch (type) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_ISO88025_TOKENRING:
    case IF_TYPE_IEEE80211:
    case IF_TYPE_IEEE1394:
      return true;
    default:
      return false;
  }
}

// A mask of `prefix` one bits over `size` bytes.
std::string prefixMask(unsigned prefix, size_t size) {
  std::string mask(size, '\0');
  for (size_t i = 0; i < size && prefix > 0; i++) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    mask[i] = static_cast<char>(0xff << (8 - bits));
    prefix -= bits;
  }
  return mask;
}

error_code lastSocketError() {
  return error_code(WSAGetLastError(), boost::system::system_category());
}

// WSARecvMsg, the one receive that hands out IP_PKTINFO, is reached through its socket.
LPFN_WSARECVMSG findRecvMsg(SOCKET socket) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG recvMsg = nullptr;
  DWORD size = 0;
  if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg, sizeof recvMsg,
               &size, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return recvMsg;
}

}  // namespace

// Winsock reports a closed peer as an error; there is no signal to ignore, and sockets count
// against no per-process limit to raise. The console texts carry line feeds and are written
// byte for byte, as elsewhere: the C library's text mode would turn each line feed into CR LF.
void prepareProcess() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void openBrowser(const std::string& url) {
  // The Windows shell hands an http URL to the default browser. It is started by its full path:
  // by bare name, CreateProcess would first look in the program's own folder and the working
  // folder, where a planted explorer.exe would run instead (a Downloads folder, say).
  wchar_t windows[MAX_PATH];
  UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return;
  std::wstring shell = std::wstring(windows, length) + L"\\explorer.exe";
  int wideLength =
      MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
  std::wstring wideURL(static_cast<size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wideURL.data(),
                      wideLength);
  std::wstring command = L"\"" + shell + L"\" \"" + wideURL + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(shell.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

void secureZero(void* data, size_t size) {
  SecureZeroMemory(data, size);
}

// A socket with SO_EXCLUSIVEADDRUSE refuses every later bind of its address, also one that asks
// for reuse. Setting it after SO_REUSEADDR fails, so reuse is never set here.
// The system's: GetACP() cannot tell it, as this program's manifest makes its own code page
// UTF-8. A system set to UTF-8 throughout has WinBox send UTF-8, which routerText keeps; other
// text is then read as Windows-1252.
unsigned ansiCodePage() {
  DWORD page = 0;
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&page), sizeof(page) / sizeof(wchar_t)) == 0 ||
      page == CP_UTF8 || !IsValidCodePage(page)) {
    return 1252;
  }
  return page;
}

std::string decodeAnsiText(std::string_view bytes) {
  if (bytes.empty())
    return "";
  const int size = static_cast<int>(bytes.size());
  const UINT page = ansiCodePage();
  const int wideSize = MultiByteToWideChar(page, 0, bytes.data(), size, nullptr, 0);
  if (wideSize <= 0) {
    std::string unreadable;
    for (size_t i = 0; i < bytes.size(); ++i)
      unreadable += "\uFFFD";
    return unreadable;
  }
  std::wstring wide(static_cast<size_t>(wideSize), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), size, wide.data(), wideSize);
  // Windows reads a byte its code page leaves undefined (0x81 in 1252) as the C1 control of the
  // same number, never a character a router's name holds.
  for (wchar_t& c : wide) {
    if (c >= 0x80 && c <= 0x9F)
      c = 0xFFFD;
  }
  const int utf8Size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(utf8Size > 0 ? utf8Size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, out.data(), utf8Size, nullptr, nullptr);
  return out;
}

std::error_code prepareListenSocket(NativeSocket s) {
  BOOL one = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0) {
    return std::error_code(WSAGetLastError(), std::system_category());
  }
  return {};
}

void waitForSocket(NativeSocket socket, bool write, std::chrono::milliseconds limit) {
  if (socket == kNoSocket) {
    Sleep(static_cast<DWORD>(limit.count()));
    return;
  }
  WSAPOLLFD p{};
  p.fd = socket;
  p.events = static_cast<short>(POLLIN | (write ? POLLOUT : 0));
  WSAPoll(&p, 1, static_cast<INT>(limit.count()));
}

std::optional<std::vector<NetworkInterface>> listInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR)
    return std::nullopt;
  std::vector<NetworkInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    NetworkInterface ni;
    // One index serves IPv4 and IPv6 alike: the arrival interface of a datagram and the zone
    // of a link-local address.
    ni.index = a->IfIndex;
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.broadcast = canBroadcast(a->IfType);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr)
        continue;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ni.networks.push_back({std::string(reinterpret_cast<const char*>(&in->sin_addr), 4),
                               prefixMask(u->OnLinkPrefixLength, 4)});
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ni.networks.push_back({std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16),
                               prefixMask(u->OnLinkPrefixLength, 16)});
      }
    }
    out.push_back(std::move(ni));
  }
  return out;
}

// Windows writes a zone as the interface's index; a name such as "Ethernet" is not one.
uint32_t zoneIndex(std::string_view zone) {
  std::optional<uint32_t> index = zoneNumber(zone);
  if (!index)
    return 0;
  NET_LUID luid;
  return ConvertInterfaceIndexToLuid(*index, &luid) == NO_ERROR ? *index : 0;
}

error_code reportArrivalInterface(asio::ip::udp::socket& socket) {
  const DWORD on = 1;
  if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    return lastSocketError();
  }
  error_code ec;
  socket.native_non_blocking(true, ec);
  return ec;
}

Arrival receiveWithInterface(asio::ip::udp::socket& socket, asio::mutable_buffer buffer) {
  Arrival arrival;
  const SOCKET s = socket.native_handle();
  LPFN_WSARECVMSG recvMsg = findRecvMsg(s);
  if (recvMsg == nullptr) {
    arrival.error = lastSocketError();
    return arrival;
  }
  sockaddr_in from{};
  WSABUF data{static_cast<ULONG>(buffer.size()), static_cast<char*>(buffer.data())};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD received = 0;
  if (recvMsg(s, &msg, &received, nullptr, nullptr) != 0) {
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK)
      arrival.error = asio::error::would_block;
    else if (code == WSAEMSGSIZE)
      arrival.error = asio::error::message_size;
    else
      arrival.error = error_code(code, boost::system::system_category());
    return arrival;
  }
  arrival.size = received;
  arrival.sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                           ntohs(from.sin_port));
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      arrival.interfaceIndex = info.ipi_ifindex;
    }
  }
  return arrival;
}

}  // namespace velmora
