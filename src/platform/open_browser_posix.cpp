#include "platform/open_browser.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora {

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

}  // namespace

void openBrowser(const std::string& url) {
  // A child that exits must not stay behind as a zombie, and we never wait for the browser. A
  // short-lived intermediate child starts the opener and exits at once; we reap only that one.
  pid_t middle = fork();
  if (middle < 0)
    return;
  if (middle == 0) {
    // The helper raised its own file limit (prepareProcess); programs that still use select()
    // fail above FD_SETSIZE descriptors, so the opener and the browser get the usual limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > FD_SETSIZE) {
      limit.rlim_cur = FD_SETSIZE;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(url.c_str()), nullptr};
    // Like a process started without a console of its own: its messages go nowhere.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t opener;
    posix_spawnp(&opener, kOpener, &files, nullptr, argv, environ);
    _exit(0);
  }
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velmora
