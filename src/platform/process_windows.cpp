#include "platform/process.h"

namespace velmora {

// Winsock reports a closed peer as an error; there is no signal to ignore.
void prepareProcess() {}

}  // namespace velmora
