// Ownership of libssh handles: a connection is disconnected and freed, a channel freed (which
// closes it when open), on every path, the channel before its connection.
#ifndef VELMORA_SSHPUSH_SESSION_H_
#define VELMORA_SSHPUSH_SESSION_H_

#include <libssh/libssh.h>

#include <memory>

#include "sshpush/tcp_connect.h"

namespace velmora::sshpush {

// libssh 0.10 leaves a socket handed to it with SSH_OPTIONS_FD open; the closer owns it.
struct SessionCloser {
  int fd = -1;
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
    if (fd >= 0) {
      closeSocket(fd);
    }
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionCloser>;

struct ChannelCloser {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelCloser>;

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_SESSION_H_
