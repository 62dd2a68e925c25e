// The MNDP side of the fake router: answers every 4-byte discovery request with datagrams that
// the test builds entry by entry, sent from addresses that the test chooses. One responder can
// stand for many routers (one per source address), which is how the benchmarks put hundreds of
// routers on one LAN.
#ifndef VELMORA_TESTS_FAKES_MNDP_MNDP_RESPONDER_H_
#define VELMORA_TESTS_FAKES_MNDP_MNDP_RESPONDER_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/made.h"

namespace velmora::fakes {

struct MndpEntry {
  uint16_t type;
  std::string value;
};

// Four header bytes (zero) followed by the entries, type and length big-endian. Cut the result
// short to make a datagram whose last entry runs past its end.
std::string mndpDatagram(const std::vector<MndpEntry>& entries);

// Common entries.
std::string macBytes(const std::string& text);   // "02:00:00:00:00:01" as six bytes
std::string ipv4Bytes(const std::string& text);  // "10.0.0.1" as four bytes
std::string ipv6Bytes(const std::string& text);  // "fe80::2" (a zone is left out) as 16 bytes

struct MndpRouter {
  // Source address of the answers; it must be an address of the responder's namespace. Empty:
  // whatever address the system picks. "0.0.0.0": no address, as a router sends from an
  // interface that has none: a limited broadcast from 0.0.0.0 through the interface the request
  // came in on (needs the right to send raw packets).
  std::string address;
  // Sent in this order, one after the other, for each request heard.
  std::vector<std::string> answers;
  // Instead of `answers`: from the first request on, answers without end, each with a MAC of
  // its own and an identity of 1,500 bytes, to whoever asked last, until the responder stops.
  // Several flooding routers take turns.
  bool flood = false;
};

// The flood's n-th answer.
std::string floodDatagram(uint64_t n);

// One request heard: who sent it and to which address (the limited or a directed broadcast).
struct MndpRequest {
  std::string from;
  std::string to;
  std::chrono::steady_clock::time_point at;  // when it came
};

class MndpResponder {
 public:
  // Binds `bindAddress`:`port` with address reuse in the calling thread's network namespace
  // and answers on a thread of its own until destroyed.
  static Made<MndpResponder> start(std::vector<MndpRouter> routers,
                                   const std::string& bindAddress = "0.0.0.0",
                                   uint16_t port = 5678);
  ~MndpResponder();

  // Every 4-byte request heard so far.
  std::vector<MndpRequest> requests() const;
  // Flood answers sent so far.
  uint64_t floodSent() const { return floodSent_; }

 private:
  MndpResponder(int fd, std::vector<MndpRouter> routers);
  void serve();
  void answer(const sockaddr_in& to, int ifindex);
  void send(const MndpRouter& router, const std::string& datagram, const sockaddr_in& to,
            int ifindex);
  void sendFromNoAddress(const std::string& datagram, const sockaddr_in& to, int ifindex);
  void floodBatch();

  int fd_;
  int packetFd_ = -1;  // for answers from no address; opened on first use
  std::vector<MndpRouter> routers_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<MndpRequest> requests_;
  std::vector<size_t> flooders_;                        // indexes into routers_
  std::optional<std::pair<sockaddr_in, int>> floodTo_;  // the last asker and its interface
  std::atomic<uint64_t> floodSent_{0};
  std::thread thread_;
};

}  // namespace velmora::fakes

#endif  // VELMORA_TESTS_FAKES_MNDP_MNDP_RESPONDER_H_
