#include "platform/process.h"

namespace velmora {

// Winsock reports a closed peer as an error; there is no signal to ignore.
void prepareProcess() {}

// The Windows heap returns large freed blocks to the system by itself.
void releaseFreeMemory() {}

}  // namespace velmora
