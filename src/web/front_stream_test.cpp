// Event streams through the real front on a real socket: a reply written in pieces, kept open
// while its handler runs, and closed by either side.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "web/front.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the handlers saw; the routes, like the front, outlive every test.
std::atomic<size_t> endlessAccepted{0};
std::atomic<bool> endlessStopped{false};
std::mutex goneMutex;
std::condition_variable goneSignal;
bool goneCalled = false;

class FrontStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (port_ != 0)
      return;
    static RouteTable* routes = [] {
      auto* t = new RouteTable;
      // Two pieces, then the end.
      t->stream("GET /two", nullptr, [](ReplyStream& out, const Request&) {
        out.write("event: a\ndata: 1\n\n");
        out.write("event: b\ndata: 2\n\n");
      });
      // Pieces for as long as the client takes them.
      t->stream("GET /endless", nullptr, [](ReplyStream& out, const Request&) {
        const std::string piece(64 * 1024, 'x');
        while (out.write(piece))
          endlessAccepted += piece.size();
        endlessStopped = true;
      });
      // One piece, then waits for the client to go.
      t->stream("GET /wait", nullptr, [](ReplyStream& out, const Request&) {
        out.whenGone([] {
          std::lock_guard lock(goneMutex);
          goneCalled = true;
          goneSignal.notify_all();
        });
        out.write("event: a\ndata: 1\n\n");
        std::unique_lock lock(goneMutex);
        goneSignal.wait_for(lock, 30s, [] { return goneCalled; });
        out.whenGone(nullptr);
      });
      return t;
    }();
    static ListenResult listening = HttpFront::listen(0);
    ASSERT_FALSE(listening.error) << *listening.error;
    static HttpFront* front = listening.front.release();
    port_ = front->port();
    std::thread([] { front->serve(*routes); }).detach();
  }

  // A connection with the request for `path` sent.
  static tcp::socket request(asio::io_context& io, const std::string& path) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    asio::write(socket, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    return socket;
  }

  static uint16_t port_;
};

uint16_t FrontStreamTest::port_ = 0;

TEST_F(FrontStreamTest, TheReplyEndsWithItsHandler) {
  asio::io_context io;
  tcp::socket socket = request(io, "/two");
  std::string all;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(all), ec);
  EXPECT_EQ(ec, asio::error::eof);
  const size_t end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << all;
  const std::string head = all.substr(0, end);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(all.substr(end + 4), "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n");
}

TEST_F(FrontStreamTest, AClientThatGoesStopsItsHandler) {
  asio::io_context io;
  tcp::socket socket = request(io, "/wait");
  std::string some;
  asio::read_until(socket, asio::dynamic_buffer(some), "data: 1\n\n");
  socket.close();
  std::unique_lock lock(goneMutex);
  EXPECT_TRUE(goneSignal.wait_for(lock, 10s, [] { return goneCalled; }));
}

// The front holds a bounded amount for a client that stops reading, then lets it go.
TEST_F(FrontStreamTest, AClientThatStopsReadingStopsItsHandler) {
  asio::io_context io;
  tcp::socket socket = request(io, "/endless");
  for (int i = 0; i < 200 && !endlessStopped; i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(endlessStopped);
  // The backlog limit, and what the system's buffers took on both ends.
  EXPECT_LT(endlessAccepted, 40u << 20);
}

}  // namespace
}  // namespace velmora
