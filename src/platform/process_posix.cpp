#include <signal.h>
#include <sys/resource.h>

#include "platform/process.h"

namespace velmora {

void prepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  // Failing leaves the limit as it was: the front's own cap on connections still holds.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace velmora
