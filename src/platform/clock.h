// The clock of every deadline and time-out in the helper: a steady one, so that a change of the
// system's time neither ends a wait early nor makes it last.
#ifndef VELMORA_PLATFORM_CLOCK_H_
#define VELMORA_PLATFORM_CLOCK_H_

#include <chrono>

namespace velmora {

using Clock = std::chrono::steady_clock;

}  // namespace velmora

#endif  // VELMORA_PLATFORM_CLOCK_H_
