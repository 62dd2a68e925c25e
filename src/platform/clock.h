// Calendar time of the platform, for the fatal log line and the Date header.
#ifndef VELMORA_PLATFORM_CLOCK_H_
#define VELMORA_PLATFORM_CLOCK_H_

#include <ctime>

namespace velmora {

// `t` broken down in the local time zone, and in UTC. Safe to call from any thread.
std::tm localTime(std::time_t t);
std::tm utcTime(std::time_t t);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_CLOCK_H_
