#include <signal.h>

#include "platform/process.h"

namespace velmora {

void prepareProcess() {
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace velmora
