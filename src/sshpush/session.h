// Ownership of libssh handles: a connection is disconnected and freed, a channel freed (which
// closes it when open), on every path, the channel before its connection.
#ifndef VELMORA_SSHPUSH_SESSION_H_
#define VELMORA_SSHPUSH_SESSION_H_

#include <libssh/libssh.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace velmora::sshpush {

// The TCP connection a session runs on: dialled by the helper and handed to libssh by its
// descriptor (SSH_OPTIONS_FD), which libssh 0.10 leaves open.
struct Connection {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
};

// Frees the session, then closes its connection.
struct SessionCloser {
  std::unique_ptr<Connection> connection;
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
    boost::system::error_code ignored;
    connection->socket.close(ignored);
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
