// A blocking call bounded by a deadline, for calls that cannot be interrupted (the system's
// name resolver): the call runs on a thread of its own, and when the deadline passes first it
// finishes there and its answer is dropped.
#ifndef VELMORA_PLATFORM_CALL_WITHIN_H_
#define VELMORA_PLATFORM_CALL_WITHIN_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/clock.h"

namespace velmora {

// Calls `call` on a new thread and returns its answer, or nothing when `deadline` passes
// first. An answer that comes too late is destroyed on that thread.
template <class Call>
std::optional<std::invoke_result_t<Call&>> callWithin(Call call, Clock::time_point deadline) {
  using Answer = std::invoke_result_t<Call&>;
  struct Shared {
    std::mutex mu;
    std::condition_variable answered;
    std::optional<Answer> answer;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)]() mutable {
    Answer answer = call();
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->answer.emplace(std::move(answer));
    shared->answered.notify_one();
  }).detach();

  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->answered.wait_until(lock, deadline, [&] { return shared->answer.has_value(); }))
    return std::nullopt;
  return std::move(shared->answer);
}

}  // namespace velmora

#endif  // VELMORA_PLATFORM_CALL_WITHIN_H_
