// The single-instance probe: asks whatever holds the helper's fixed port whether it is a
// helper.
#ifndef VELMORA_SERVICE_RUNNING_HELPER_H_
#define VELMORA_SERVICE_RUNNING_HELPER_H_

#include <chrono>
#include <string>

namespace velmora {

// True when GET `base` + "/api/ping" answers, within `limit` in all, with JSON whose "app" is
// "velmora-helper". The status is not looked at. Never fails.
bool runningHelperAt(const std::string& base,
                     std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace velmora

#endif  // VELMORA_SERVICE_RUNNING_HELPER_H_
