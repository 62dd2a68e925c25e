#include "routeros/client.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/dial.h"

namespace velmora::routeros {

namespace asio = boost::asio;
using asio::ip::tcp;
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
// Sentences dropped as not this exchange's count as if held: a late reply is small, a flood of
// them is not. The rows an exchange only counts (Rows::kCounted) do not: a script that runs a
// great many commands is answered with as many rows, and nothing of them is kept.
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

Error connectError(const error_code& ec, const std::string& host) {
  if (isRefusedAddress(ec))
    return {kCannotBeRouterMessage, ErrorKind::kProtocol};
  if (ec == asio::error::connection_refused) {
    return {"The router refused the connection — the API service may be disabled.",
            ErrorKind::kRefused};
  }
  if (ec == asio::error::timed_out || ec == asio::error::eof) {
    return {"The router did not respond. Check it is powered on and you are on its WiFi.",
            ErrorKind::kTimeout};
  }
  return {dialFailureMessage(ec, host), ErrorKind::kProtocol};
}

Answer failed(Error error, bool closed) {
  Answer a;
  a.timedOut = error.Kind == ErrorKind::kTimeout;
  a.error = std::move(error);
  a.closed = closed;
  return a;
}

bool startsWith(const Sentence& s, std::string_view word) {
  return !s.empty() && s[0] == word;
}

// Removes `tagWord` from `s`; false when `s` does not carry it.
bool takeTag(Sentence& s, const std::string& tagWord) {
  auto it = std::find(s.begin(), s.end(), tagWord);
  if (it == s.end())
    return false;
  s.erase(it);
  return true;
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
    return connectError(ec, host);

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

Answer Client::send(const Sentence& words, std::chrono::milliseconds timeout, Rows rows) {
  if (!conn_)
    return failed({"Not connected.", ErrorKind::kProtocol}, true);
  auto& io = conn_->io;
  auto& socket = conn_->socket;
  // One deadline for the write and every read of this exchange.
  const auto deadline = Clock::now() + timeout;
  // Cancelling leaves the connection open: a late reply reaches a later exchange, which tells
  // it apart by its tag and drops it.
  auto cancel = [&] {
    error_code ignored;
    socket.cancel(ignored);
  };
  // The router repeats the request's tag on every sentence of its reply.
  const std::string tagWord = ".tag=" + std::to_string(++lastTag_);

  // The bytes of EncodeSentence(words + tagWord), written from where the words already are
  // rather than copied into one more buffer first.
  std::vector<std::string> prefixes;
  std::vector<asio::const_buffer> request;
  prefixes.reserve(words.size() + 1);
  request.reserve(2 * words.size() + 3);
  auto add = [&](const std::string& w) {
    prefixes.push_back(EncodeLength(static_cast<int64_t>(w.size())));
    request.push_back(asio::buffer(prefixes.back()));
    request.push_back(asio::buffer(w));
  };
  for (const auto& w : words)
    add(w);
  add(tagWord);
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
  if (ec) {
    const bool timedOut = ec == asio::error::timed_out;
    Answer a = failed(
        {timedOut ? "The router stopped responding." : "The connection to the router broke off.",
         ErrorKind::kProtocol},
        !timedOut);
    a.timedOut = timedOut;
    return a;
  }

  Answer reply;
  reply.written = true;
  std::array<char, kReadChunk> chunk;
  std::vector<Sentence> arrived;  // complete sentences of one read
  error_code readError;
  size_t held = 0;  // by the sentences kept and those dropped
  for (;;) {
    if (held + pending_.heldBytes() > kMaxReplyHeld) {
      // The stream is beyond use: later exchanges would read the rest of this reply.
      Close();
      pending_ = {};
      Answer cut = failed(
          {"The router sent a reply far longer than any API answer.", ErrorKind::kProtocol}, true);
      cut.written = true;
      return cut;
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
      arrived.clear();
      pending_.feed(std::string_view(chunk.data(), got), arrived);
      // Sentences after the one that ends the reply, in the same read, still belong to it.
      bool over = false;
      for (Sentence& s : arrived) {
        const bool ours = takeTag(s, tagWord);
        if (startsWith(s, "!fatal")) {
          over = true;  // the router ends the session, whichever request it answers
        } else if (!ours) {
          held += heldBy(s);  // a late answer to an earlier request, or to none: dropped
          continue;
        } else if (rows == Rows::kCounted && startsWith(s, "!re")) {
          reply.rowsCounted++;
          continue;
        } else if (startsWith(s, "!done")) {
          over = true;
        }
        held += heldBy(s);
        reply.sentences.push_back(std::move(s));
      }
      if (over)
        return reply;
    }
    if (ec) {
      readError = ec == asio::error::operation_aborted ? error_code(asio::error::timed_out) : ec;
      break;
    }
  }

  // The reply stopped short. What arrived is for the caller to judge; with nothing complete
  // the failure itself is the answer.
  reply.closed = readError != asio::error::timed_out;
  reply.timedOut = !reply.closed;
  if (!reply.sentences.empty() || reply.rowsCounted > 0)
    return reply;
  Answer stopped =
      reply.closed
          ? failed({"The router closed the connection. Its API service may be limited to certain "
                    "addresses — in WinBox check IP → Services → api, and clear the Available "
                    "From field.",
                    ErrorKind::kRestricted},
                   true)
          : failed({"The router stopped responding.", ErrorKind::kTimeout}, false);
  stopped.written = true;
  return stopped;
}

}  // namespace velmora::routeros
