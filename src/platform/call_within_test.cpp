#include "platform/call_within.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace velmora {
namespace {

using namespace std::chrono_literals;
TEST(CallWithin, GivesTheAnswerOfACallThatEndsInTime) {
  std::optional<std::string> answer =
      callWithin([] { return std::string("found"); }, Clock::now() + 5s);
  EXPECT_EQ(answer, "found");
}

// A call that hangs past the deadline: the caller goes on at the deadline, and the answer that
// comes later is destroyed, not leaked (a resolver's address list is such an answer).
TEST(CallWithin, GivesUpAtTheDeadlineAndDropsTheLateAnswer) {
  struct Answer {
    std::shared_ptr<std::promise<void>> destroyed;
    ~Answer() {
      if (destroyed)
        destroyed->set_value();
    }
    explicit Answer(std::shared_ptr<std::promise<void>> d) : destroyed(std::move(d)) {}
    Answer(Answer&& other) noexcept : destroyed(std::move(other.destroyed)) {}
  };
  auto release = std::make_shared<std::promise<void>>();
  auto destroyed = std::make_shared<std::promise<void>>();
  std::future<void> gone = destroyed->get_future();
  const auto start = Clock::now();
  std::optional<Answer> answer = callWithin(
      [wait = release->get_future().share(), destroyed] {
        wait.wait();
        return Answer(destroyed);
      },
      start + 100ms);
  EXPECT_FALSE(answer.has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  release->set_value();
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora
