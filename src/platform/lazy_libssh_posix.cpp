// libssh, loaded with the first SSH delivery (its own constructor sets it up). Linked into the
// helper program ahead of the library itself, so that the linker finds every function here and
// does not make libssh a dependency.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "platform/lazy_library.h"

namespace {
constexpr const char* kLibssh = "libssh.so.4";
}  // namespace

#define SSH_FUNCTION(ret, name, params, args, failed) \
  VELMORA_LAZY_FUNCTION(kLibssh, ret, name, params, args, failed)

// What the first call of a session gets when the library is missing.
SSH_FUNCTION(int, ssh_init, (), (), SSH_ERROR)
SSH_FUNCTION(ssh_session, ssh_new, (), (), nullptr)
SSH_FUNCTION(ssh_event, ssh_event_new, (), (), nullptr)

// The rest are only reached with a session, so the library is there.
SSH_FUNCTION(void, ssh_free, (ssh_session session), (session), void())
SSH_FUNCTION(int, ssh_options_set,
             (ssh_session session, enum ssh_options_e type, const void* value),
             (session, type, value), SSH_ERROR)
SSH_FUNCTION(void, ssh_set_blocking, (ssh_session session, int blocking), (session, blocking),
             void())
SSH_FUNCTION(int, ssh_connect, (ssh_session session), (session), SSH_ERROR)
SSH_FUNCTION(void, ssh_disconnect, (ssh_session session), (session), void())
SSH_FUNCTION(int, ssh_is_connected, (ssh_session session), (session), 0)
SSH_FUNCTION(const char*, ssh_get_error, (void* error), (error), "libssh is missing")
SSH_FUNCTION(socket_t, ssh_get_fd, (ssh_session session), (session), SSH_INVALID_SOCKET)
SSH_FUNCTION(int, ssh_get_poll_flags, (ssh_session session), (session), 0)
SSH_FUNCTION(int, ssh_get_server_publickey, (ssh_session session, ssh_key* key), (session, key),
             SSH_ERROR)
SSH_FUNCTION(void, ssh_key_free, (ssh_key key), (key), void())
SSH_FUNCTION(enum ssh_keytypes_e, ssh_key_type, (const ssh_key key), (key), SSH_KEYTYPE_UNKNOWN)
SSH_FUNCTION(const char*, ssh_key_type_to_char, (enum ssh_keytypes_e type), (type), nullptr)
SSH_FUNCTION(int, ssh_pki_export_pubkey_base64, (const ssh_key key, char** b64_key), (key, b64_key),
             SSH_ERROR)
SSH_FUNCTION(void, ssh_string_free_char, (char* s), (s), void())
SSH_FUNCTION(int, ssh_userauth_list, (ssh_session session, const char* username),
             (session, username), 0)
SSH_FUNCTION(int, ssh_userauth_none, (ssh_session session, const char* username),
             (session, username), SSH_AUTH_ERROR)
SSH_FUNCTION(int, ssh_userauth_password,
             (ssh_session session, const char* username, const char* password),
             (session, username, password), SSH_AUTH_ERROR)
SSH_FUNCTION(int, ssh_userauth_kbdint,
             (ssh_session session, const char* user, const char* submethods),
             (session, user, submethods), SSH_AUTH_ERROR)
SSH_FUNCTION(int, ssh_userauth_kbdint_getnprompts, (ssh_session session), (session), SSH_ERROR)
SSH_FUNCTION(int, ssh_userauth_kbdint_setanswer,
             (ssh_session session, unsigned int i, const char* answer), (session, i, answer),
             SSH_ERROR)
SSH_FUNCTION(ssh_channel, ssh_channel_new, (ssh_session session), (session), nullptr)
SSH_FUNCTION(void, ssh_channel_free, (ssh_channel channel), (channel), void())
SSH_FUNCTION(int, ssh_channel_open_session, (ssh_channel channel), (channel), SSH_ERROR)
SSH_FUNCTION(int, ssh_channel_request_shell, (ssh_channel channel), (channel), SSH_ERROR)
SSH_FUNCTION(int, ssh_channel_write, (ssh_channel channel, const void* data, uint32_t len),
             (channel, data, len), SSH_ERROR)
SSH_FUNCTION(int, ssh_channel_send_eof, (ssh_channel channel), (channel), SSH_ERROR)
SSH_FUNCTION(int, ssh_channel_is_closed, (ssh_channel channel), (channel), 1)
SSH_FUNCTION(int, ssh_set_channel_callbacks, (ssh_channel channel, ssh_channel_callbacks cb),
             (channel, cb), SSH_ERROR)
SSH_FUNCTION(int, ssh_event_add_session, (ssh_event event, ssh_session session), (event, session),
             SSH_ERROR)
SSH_FUNCTION(int, ssh_event_remove_session, (ssh_event event, ssh_session session),
             (event, session), SSH_ERROR)
SSH_FUNCTION(int, ssh_event_dopoll, (ssh_event event, int timeout), (event, timeout), SSH_ERROR)
SSH_FUNCTION(void, ssh_event_free, (ssh_event event), (event), void())
