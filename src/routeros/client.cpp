#include "routeros/client.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "platform/bracketed_host.h"
#include "platform/dial.h"

namespace velmora::routeros {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The socket and the private io_context that runs its operations. A client owns one while
// connected.
struct Client::Connection {
  asio::io_context io;
  tcp::socket socket{io};
};

namespace {

constexpr size_t kReadChunk = 4096;

// No answer of the API to the helper's commands comes near this (they are a few hundred bytes);
// a router that keeps sending past it (endless words, a word announced as gigabytes, floods of
// empty sentences or one-byte words) is cut off. It is measured on what the exchange holds,
// words and sentences with their bookkeeping (heldBy), so one exchange holds a small multiple
// of it at most whatever is sent, and the allocator has little to keep once it is over.
constexpr size_t kMaxReplyHeld = 1 << 20;

// Runs `io` until the operation that sets `done` has finished or `deadline` passes. On expiry
// `cancel` aborts the operation and its handler is run before returning, so no handler is left
// behind referring to the caller's variables.
template <class Cancel>
void runUntil(asio::io_context& io, const bool& done, Clock::time_point deadline, Cancel cancel) {
  io.restart();
  io.run_until(deadline);
  if (done)
    return;
  cancel();
  io.restart();
  io.run();
}

Error connectError(const error_code& ec) {
  if (isRefusedAddress(ec))
    return {kNotARouterMessage, ErrorKind::kProtocol};
  if (ec == asio::error::connection_refused) {
    return {"The router refused the connection — the API service may be disabled.",
            ErrorKind::kRefused};
  }
  if (ec == asio::error::timed_out || ec == asio::error::eof) {
    return {"The router did not respond. Check it is powered on and you are on its WiFi.",
            ErrorKind::kTimeout};
  }
  return {ec.message(), ErrorKind::kProtocol};
}

bool endsReply(const Sentence& s) {
  return !s.empty() && (s[0] == "!done" || s[0] == "!fatal");
}

}  // namespace

Client::Client(std::string h, std::string u, std::string p)
    : host(std::move(h)), username(std::move(u)), password(std::move(p)) {}

Client Client::New(std::string host, std::string username, std::string password) {
  return Client(std::move(host), std::move(username), std::move(password));
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() {
  Close();
}

std::optional<Error> Client::Connect(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (isBracketedHost(host))
    return Error{kBracketedHostNotFound, ErrorKind::kProtocol};
  auto c = std::make_unique<Connection>();
  error_code ec = dial(c->io, c->socket, host, static_cast<uint16_t>(port), deadline, dialCheck);
  if (ec)
    return connectError(ec);

  // Requests are single sentences answered by the router: send each one's tail at once
  // instead of holding it back until the previous segment is acknowledged.
  c->socket.set_option(tcp::no_delay(true), ec);
  conn_ = std::move(c);
  return std::nullopt;
}

void Client::Close() {
  if (!conn_)
    return;
  error_code ignored;
  conn_->socket.close(ignored);
  conn_.reset();
}

Answer Client::send(const Sentence& words, std::chrono::milliseconds timeout) {
  if (!conn_)
    return {{}, Error{"Not connected.", ErrorKind::kProtocol}};
  auto& io = conn_->io;
  auto& socket = conn_->socket;
  // One deadline for the write and every read of this exchange.
  const auto deadline = Clock::now() + timeout;
  // Cancelling leaves the connection open: a late reply is the next exchange's concern.
  auto cancel = [&] {
    error_code ignored;
    socket.cancel(ignored);
  };

  // The bytes of EncodeSentence(words), written from where the words already are rather than
  // copied into one more buffer first.
  std::vector<std::string> prefixes;
  std::vector<asio::const_buffer> request;
  prefixes.reserve(words.size());
  request.reserve(2 * words.size() + 1);
  for (const auto& w : words) {
    prefixes.push_back(EncodeLength(static_cast<int64_t>(w.size())));
    request.push_back(asio::buffer(prefixes.back()));
    request.push_back(asio::buffer(w));
  }
  static const char kEndOfSentence = 0;
  request.push_back(asio::buffer(&kEndOfSentence, 1));
  error_code ec;
  bool done = false;
  asio::async_write(socket, request, [&](error_code e, size_t) {
    ec = e;
    done = true;
  });
  runUntil(io, done, deadline, cancel);
  if (ec == asio::error::operation_aborted)
    ec = asio::error::timed_out;
  if (ec)
    return {{}, Error{ec.message(), ErrorKind::kProtocol}};

  Answer reply;
  std::array<char, kReadChunk> chunk;
  error_code readError;
  size_t held = 0;  // by the complete sentences in `reply`
  for (;;) {
    if (held + pending_.heldBytes() > kMaxReplyHeld) {
      // The stream is beyond use: later exchanges would read the rest of this reply.
      Close();
      pending_ = {};
      return {
          {},
          Error{"The router sent a reply far longer than any API answer.", ErrorKind::kProtocol}};
    }
    if (Clock::now() >= deadline) {
      readError = asio::error::timed_out;
      break;
    }
    size_t got = 0;
    ec = {};
    done = false;
    socket.async_read_some(asio::buffer(chunk), [&](error_code e, size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    runUntil(io, done, deadline, cancel);
    if (got > 0) {
      const size_t first = reply.sentences.size();
      pending_.feed(std::string_view(chunk.data(), got), reply.sentences);
      for (size_t i = first; i < reply.sentences.size(); i++) {
        if (endsReply(reply.sentences[i]))
          return reply;
        held += heldBy(reply.sentences[i]);
      }
    }
    if (ec) {
      readError = ec == asio::error::operation_aborted ? error_code(asio::error::timed_out) : ec;
      break;
    }
  }

  // The reply stopped short. What arrived is for the caller to judge; with nothing complete
  // the failure itself is the answer.
  if (!reply.sentences.empty())
    return reply;
  if (readError == asio::error::timed_out)
    return {{}, Error{"The router stopped responding.", ErrorKind::kTimeout}};
  return {{},
          Error{"The router closed the connection. Its API service may be limited to certain "
                "addresses — in WinBox check IP → Services → api, and clear the Available From "
                "field.",
                ErrorKind::kRestricted}};
}

}  // namespace velmora::routeros
