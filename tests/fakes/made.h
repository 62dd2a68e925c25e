// What a fake's factory gives back: the fake, or why it could not be made.
#ifndef VELMORA_TESTS_FAKES_MADE_H_
#define VELMORA_TESTS_FAKES_MADE_H_

#include <memory>
#include <optional>
#include <string>

namespace velmora::fakes {

template <class T>
struct Made {
  std::unique_ptr<T> value;  // null when `error` is set
  std::optional<std::string> error;
};

}  // namespace velmora::fakes

#endif  // VELMORA_TESTS_FAKES_MADE_H_
