// The peak resident memory of a process, for end-to-end tests that bound the helper's memory
// while a hostile peer floods it. Linux only: read from /proc.
#ifndef VELMORA_TESTS_SUPPORT_RESIDENT_MEMORY_H_
#define VELMORA_TESTS_SUPPORT_RESIDENT_MEMORY_H_

#include <sys/types.h>

#include <fstream>
#include <string>

namespace velmora::test_support {

// The most memory the process has had resident, in KiB (0 when it cannot be read).
inline long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace velmora::test_support

#endif  // VELMORA_TESTS_SUPPORT_RESIDENT_MEMORY_H_
