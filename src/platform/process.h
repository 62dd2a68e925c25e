// Process-wide matters of the platform: settings needed before the helper starts serving, and
// handing memory back to the system.
#ifndef VELMORA_PLATFORM_PROCESS_H_
#define VELMORA_PLATFORM_PROCESS_H_

namespace velmora {

// A write to a connection the peer has closed must fail with an error, not end the process.
void prepareProcess();

// Returns freed memory to the system. A configure or scan may briefly hold megabytes (a hostile
// router's output); without this the allocator keeps them resident after the request is over.
void releaseFreeMemory();

}  // namespace velmora

#endif  // VELMORA_PLATFORM_PROCESS_H_
