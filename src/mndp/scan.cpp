#include "mndp/scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "mndp/found_table.h"
#include "mndp/interfaces.h"
#include "mndp/parse.h"
#include "platform/clock.h"
#include "platform/port.h"

namespace velmora::mndp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// An MNDP header without entries: what routers answer.
constexpr std::array<char, 4> kRequest = {0, 0, 0, 0};
constexpr size_t kReceiveBufferSize = 2048;

// Sends the request to the limited broadcast address, then to the directed broadcast address
// of every IPv4 network on every interface that is up and can broadcast: a limited broadcast
// leaves through one interface only. Send failures are of no use to the user and are ignored.
// Returns the networks it sent to, each once.
std::vector<Ipv4Network> nudge(udp::socket& socket, uint16_t port) {
  boost::system::error_code ignored;
  socket.send_to(asio::buffer(kRequest), udp::endpoint(asio::ip::address_v4::broadcast(), port), 0,
                 ignored);
  std::vector<Ipv4Network> used;
  std::optional<std::vector<NetworkInterface>> interfaces = listInterfaces();
  if (!interfaces)
    return used;
  for (const NetworkInterface& ni : *interfaces) {
    if (!ni.up || !ni.broadcast)
      continue;
    for (const InterfaceNetwork& net : ni.networks) {
      auto target = broadcastAddr(net.address, net.mask);
      if (target) {
        socket.send_to(asio::buffer(kRequest), udp::endpoint(asio::ip::address_v4(*target), port),
                       0, ignored);
        std::optional<Ipv4Network> v4 = ipv4Network(net.address, net.mask);
        if (std::find(used.begin(), used.end(), *v4) == used.end())
          used.push_back(*v4);
      }
    }
  }
  return used;
}

// Opens the socket and binds it, with address reuse (so that another discovery program holding
// the port with reuse does not lock us out), permission to send broadcasts, and each answer's
// arrival interface reported. Returns the first failure.
std::error_code openSocket(udp::socket& socket, uint16_t port) {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec)
    socket.set_option(udp::socket::reuse_address(true), ec);
  if (!ec)
    socket.set_option(udp::socket::broadcast(true), ec);
  if (!ec)
    ec = reportArrivalInterface(socket);
  if (!ec)
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  return ec;
}

// Waits until a datagram is waiting on `socket`, or `deadline` passes; true for the first.
bool waitForDatagram(asio::io_context& io, udp::socket& socket, Clock::time_point deadline) {
  bool ready = false;
  boost::system::error_code error;
  socket.async_wait(udp::socket::wait_read, [&](const boost::system::error_code& ec) {
    error = ec;
    ready = true;
  });
  io.restart();
  io.run_until(deadline);
  if (ready)
    return !error;
  // The deadline passed: withdraw the wait and let its handler run before leaving.
  socket.cancel(error);
  io.restart();
  io.run();
  return false;
}

// The user's message for a port that could not be opened.
std::string openFailureMessage(uint16_t port, const std::error_code& cause) {
  return "Could not open the discovery port (UDP " + std::to_string(port) +
         "), another program is using it. Close WinBox and scan again, or enter the router's "
         "IP manually. (" +
         cause.message() + ")";
}

// One listen on the discovery port and the scans that take part in it. Its own thread receives;
// everything else in it is guarded by listenMutex.
struct SharedListen {
  explicit SharedListen(uint16_t p) : port(p) {}

  const uint16_t port;
  asio::io_context io;
  udp::socket socket{io};
  Clock::time_point deadline;
  std::vector<Ipv4Network> networks;
  FoundTable found;
  std::vector<const Neighbour*> stored;  // the table's records, in the order they came
  std::list<const ListenWatcher*> watchers;
  bool over = false;
  std::atomic<bool> abandoned{false};  // every scan has left: stop listening
};

// Guards every SharedListen and the table of the ones under way.
std::mutex& listenMutex() {
  static std::mutex m;
  return m;
}

// The listen under way on each port.
std::map<uint16_t, std::shared_ptr<SharedListen>>& listensUnderWay() {
  static std::map<uint16_t, std::shared_ptr<SharedListen>> listens;
  return listens;
}

class Place : public ListenPlace {
 public:
  Place(std::shared_ptr<SharedListen> listen, ListenWatcher watcher)
      : listen_(std::move(listen)), watcher_(std::move(watcher)) {}

  // Under listenMutex: tells the watcher what was kept so far, then what comes.
  void enter() {
    for (const Neighbour* n : listen_->stored)
      watcher_.heard(*n);
    listen_->watchers.push_back(&watcher_);
  }

  ~Place() override {
    std::lock_guard lock(listenMutex());
    listen_->watchers.remove(&watcher_);
    if (listen_->watchers.empty() && !listen_->over) {
      listen_->abandoned = true;
      // Wakes the receiving thread from its wait (see waitForDatagram). The thread holds the
      // listen for as long as this can run.
      asio::post(listen_->io, [listen = listen_.get()] {
        boost::system::error_code ignored;
        listen->socket.cancel(ignored);
      });
    }
  }

 private:
  std::shared_ptr<SharedListen> listen_;
  ListenWatcher watcher_;
};

// Receives until the listen's deadline or until every scan has left, then tells the scans the
// result.
void receiveAll(SharedListen& listen) {
  std::array<char, kReceiveBufferSize> buffer;
  while (Clock::now() < listen.deadline && !listen.abandoned) {
    // Every datagram that is waiting is taken before waiting again: the system wakes a waiter
    // when datagrams arrive, not while they wait.
    const Arrival arrival = receiveWithInterface(listen.socket, asio::buffer(buffer));
    if (arrival.error == asio::error::would_block) {
      if (!waitForDatagram(listen.io, listen.socket, listen.deadline))
        break;
      continue;
    }
    // Not answers, and no reason to stop listening: a datagram longer than the buffer, and
    // (Windows) an ICMP "port unreachable" for one of our broadcasts, reported on the next
    // receive as a reset.
    if (arrival.error == asio::error::message_size ||
        arrival.error == asio::error::connection_reset) {
      continue;
    }
    if (arrival.error)
      break;
    std::optional<Neighbour> n = Parse(std::string_view(buffer.data(), arrival.size));
    if (!n)
      continue;
    // The address the answer came from is one we can reach; the one it names may not be. The
    // interface it came in on is the one through which its link-local address is reached.
    n->IPv4 = arrival.sender.address().to_string();
    n->InterfaceIndex = arrival.interfaceIndex;
    std::lock_guard lock(listenMutex());
    const size_t before = listen.found.size();
    const Neighbour* kept = listen.found.store(std::move(*n));
    if (kept == nullptr)
      continue;
    if (listen.found.size() != before)
      listen.stored.push_back(kept);
    for (const ListenWatcher* w : listen.watchers)
      w->heard(*kept);
  }

  boost::system::error_code ignored;
  listen.socket.close(ignored);
  std::lock_guard lock(listenMutex());
  listensUnderWay().erase(listen.port);
  listen.over = true;
  listen.stored.clear();
  DiscoverResult result;
  result.networks = listen.networks;
  result.neighbours = listen.found.take();
  for (const ListenWatcher* w : listen.watchers)
    w->over(result);
}

}  // namespace

namespace {

// JoinListen; when it starts a listen and `receiveHere` is given, the caller's thread is to
// receive for it (receiveAll on *receiveHere) rather than a thread of its own.
Joined join(std::chrono::milliseconds listenTime, uint16_t port, ListenWatcher watcher,
            std::shared_ptr<SharedListen>* receiveHere) {
  std::lock_guard lock(listenMutex());
  std::shared_ptr<SharedListen>& underWay = listensUnderWay()[port];
  if (underWay) {
    auto place = std::make_unique<Place>(underWay, std::move(watcher));
    place->enter();
    return {std::move(place), std::nullopt};
  }
  auto listen = std::make_shared<SharedListen>(port);
  if (std::error_code cause = openSocket(listen->socket, port)) {
    listensUnderWay().erase(port);
    return {nullptr, DiscoverError{openFailureMessage(port, cause), cause}};
  }
  listen->networks = nudge(listen->socket, port);
  listen->deadline = Clock::now() + listenTime;
  if (receiveHere != nullptr) {
    *receiveHere = listen;
  } else {
    try {
      std::thread([listen] { receiveAll(*listen); }).detach();
    } catch (const std::system_error& e) {
      listensUnderWay().erase(port);
      return {nullptr, DiscoverError{"The helper could not start the scan. Try again in a moment.",
                                     e.code()}};
    }
  }
  underWay = listen;
  auto place = std::make_unique<Place>(listen, std::move(watcher));
  place->enter();
  return {std::move(place), std::nullopt};
}

}  // namespace

Joined JoinListen(std::chrono::milliseconds listenTime, uint16_t port, ListenWatcher watcher) {
  return join(listenTime, port, std::move(watcher), nullptr);
}

DiscoverResult Discover(std::chrono::milliseconds listenTime, uint16_t port) {
  std::mutex m;
  std::condition_variable done;
  std::optional<DiscoverResult> result;
  // A scan that starts the listen receives for it on its own thread, as it waits anyway.
  std::shared_ptr<SharedListen> receiveHere;
  Joined joined = join(listenTime, port,
                       ListenWatcher{[](const Neighbour&) {},
                                     [&](const DiscoverResult& r) {
                                       std::lock_guard lock(m);
                                       result = r;
                                       done.notify_all();
                                     }},
                       &receiveHere);
  if (receiveHere)
    receiveAll(*receiveHere);
  if (joined.error)
    return {{}, {}, std::move(joined.error)};
  std::unique_lock lock(m);
  done.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

}  // namespace velmora::mndp
