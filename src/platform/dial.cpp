#include "platform/dial.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "platform/call_within.h"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class DialCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velmora.dial"; }
  std::string message(int) const override {
    return "no address of the host may be dialled: it leads to this PC";
  }
};

const DialCategory& dialCategory() {
  static const DialCategory kCategory;
  return kCategory;
}

// A dial's failure when its check refused every address of the host.
error_code refusedAddress() {
  return error_code(1, dialCategory());
}

}  // namespace

bool isRefusedAddress(const error_code& ec) {
  return ec == refusedAddress();
}

void asyncConnect(tcp::socket& socket, const tcp::endpoint& endpoint, Clock::time_point deadline,
                  std::function<void(const error_code&)> done) {
  // Whichever of the connect and the deadline comes first settles the attempt; the timer closes
  // the socket, which ends the connect with "aborted".
  struct Attempt {
    asio::steady_timer timer;
    std::function<void(const error_code&)> done;
    bool expired = false;
    bool settled = false;
  };
  auto attempt = std::make_shared<Attempt>(
      Attempt{asio::steady_timer(socket.get_executor(), deadline), std::move(done)});
  attempt->timer.async_wait([attempt, &socket](const error_code& ec) {
    if (ec || attempt->settled)
      return;
    attempt->expired = true;
    error_code ignored;
    socket.close(ignored);
  });
  socket.async_connect(endpoint, [attempt](const error_code& ec) {
    attempt->settled = true;
    attempt->timer.cancel();
    attempt->done(attempt->expired ? error_code(asio::error::timed_out) : ec);
  });
}

std::vector<tcp::endpoint> lookUp(const std::string& host, uint16_t port,
                                  Clock::time_point deadline, error_code& ec) {
  ec = {};
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec)
    return {tcp::endpoint(literal, port)};

  struct Found {
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
  };
  std::optional<Found> found = callWithin(
      [host, port] {
        asio::io_context io;
        tcp::resolver resolver(io);
        Found f;
        auto results =
            resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, f.ec);
        for (const auto& r : results)
          f.endpoints.push_back(r.endpoint());
        if (!f.ec && f.endpoints.empty())
          f.ec = asio::error::host_not_found;
        return f;
      },
      deadline);
  if (!found) {
    ec = asio::error::timed_out;
    return {};
  }
  ec = found->ec;
  return std::move(found->endpoints);
}

error_code dial(asio::io_context& io, tcp::socket& socket, const std::string& host, uint16_t port,
                Clock::time_point deadline, const AddressCheck& check) {
  error_code ec;
  std::vector<tcp::endpoint> endpoints = lookUp(host, port, deadline, ec);
  if (ec)
    return ec;
  if (check) {
    std::erase_if(endpoints, [&](const tcp::endpoint& e) { return !check(e.address()); });
    if (endpoints.empty())
      return refusedAddress();
  }
  error_code first;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (Clock::now() >= deadline) {
      if (!first)
        first = asio::error::timed_out;
      break;
    }
    asyncConnect(socket, endpoint, deadline, [&ec](const error_code& e) { ec = e; });
    io.restart();
    io.run();
    if (!ec)
      return {};
    if (!first)
      first = ec;
    error_code ignored;
    socket.close(ignored);
  }
  return first;
}

std::string notFoundMessage(std::string_view host) {
  return "No device called " + std::string(host) +
         " was found: this PC could not look up that name. Check the name, or enter the "
         "router's IP address, such as 192.168.88.1.";
}

std::string dialFailureMessage(const error_code& ec, std::string_view host) {
  if (isLookupFailure(ec))
    return notFoundMessage(host);
  return "Nothing answered at " + std::string(host) +
         ". Check the address, and that this PC is connected to the router's network (cable or "
         "WiFi).";
}

bool isLookupFailure(const error_code& ec) {
  // Compared by value: on Windows the lookup's errors are in the system's own category, which
  // every failed connect shares.
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
         ec == asio::error::no_data || ec == asio::error::no_recovery ||
         ec == asio::error::service_not_found || ec == asio::error::socket_type_not_supported;
}

asio::ip::address plainAddress(const asio::ip::address& address) {
  if (address.is_v4())
    return address;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return asio::ip::address_v6(v6.to_bytes());
}

}  // namespace velmora
