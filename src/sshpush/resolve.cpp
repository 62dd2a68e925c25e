#include "sshpush/resolve.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::sshpush {

namespace {

// A name lookup that outlives its caller when the deadline passes first: the system
// resolver cannot be interrupted, so it finishes on its own thread and its result is
// dropped.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  bool abandoned = false;
};

}  // namespace

Lookup resolve(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;

  Lookup lookup;
  addrinfo* result = nullptr;
  lookup.rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (lookup.rc != EAI_NONAME) {
    lookup.addresses.reset(result);
    return lookup;
  }

  // A name: ask the resolver on a thread of its own so the deadline holds.
  auto pending = std::make_shared<PendingLookup>();
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  std::thread([pending, host, service, hints] {
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::lock_guard<std::mutex> lock(pending->mu);
    if (pending->abandoned) {
      if (found != nullptr) {
        freeaddrinfo(found);
      }
      return;
    }
    pending->rc = rc;
    pending->result = found;
    pending->done = true;
    pending->done_cv.notify_one();
  }).detach();

  std::unique_lock<std::mutex> lock(pending->mu);
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) {
    pending->abandoned = true;
    lookup.failure = TcpFailure::kTimedOut;
    return lookup;
  }
  lookup.rc = pending->rc;
  lookup.addresses.reset(pending->result);
  return lookup;
}

}  // namespace velmora::sshpush
