#include "web/front.h"

#include "platform/clock.h"
#include "platform/port.h"
#include "platform/secure_zero.h"
#include "platform/text.h"
#include "web/json.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One event loop on one thread: sockets and coroutines name its executor type directly rather
// than through the type-erased default, which costs on every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::steady_timer::rebind_executor<Executor>::other;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
using UseTask = asio::use_awaitable_t<Executor>;
// Resumes the coroutine with the operation's results, the error code included.
constexpr auto kResume = asio::as_tuple(UseTask());

// Requests are small: a browser's headers, a JSON body of a few fields. Anything longer is cut
// off here so that a hostile client cannot make the front hold much memory.
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 1024 * 1024;
// How much of a cut-off body is read and dropped before the connection is closed anyway.
constexpr size_t kDrainLimit = 8 * 1024 * 1024;

// How many connections are kept open at once; a new one beyond that closes the one that has
// been idle longest (and that no blocking handler works for). A browser opens six or so.
constexpr size_t kMaxConnections = 512;

// A request's head (its request line and header fields) must be in within this time from when
// the connection began to wait for it, on accepting or after the previous reply; otherwise the
// connection is closed (within a second more). An idle keep-alive connection is closed after
// this time too.
constexpr std::chrono::seconds kHeadTimeout{10};

// How much of an event stream may wait to be sent; a client that stops reading is let go once
// this much waits for it, so that it cannot make the front hold more. A whole scan's stream is
// smaller (at most 256 rows and the reply, each field of at most 255 bytes: under 6 MiB), so a
// client that reads is never let go however fast the rows come.
constexpr size_t kStreamBacklogLimit = 8 * 1024 * 1024;

// A request's body must be in within this time from its head, and must not pause for longer
// than kBodyPause on its way; otherwise the connection is closed (within a second more). The
// page's bodies are a few hundred bytes and come at once.
constexpr std::chrono::seconds kBodyTimeout{30};
constexpr std::chrono::seconds kBodyPause{10};

// The room for bodies still on their way, over all connections together, counted by what each
// declares (a chunked one by kBodyLimit): a body for which there is no room is answered 503 at
// once. Without it, 512 connections that each hold back the last byte of a 1 MiB body keep
// 512 MiB. A body of kSmallBody bytes or fewer, the page's own among them, always has room:
// even on every connection they come to 8 MiB.
constexpr size_t kBodiesInFlightLimit = 32 * 1024 * 1024;
constexpr size_t kSmallBody = 16 * 1024;

// A body may carry a router password, and the connection's buffer holds it as it came: both
// zero each block of memory they give back, also the smaller ones they outgrow.
using RequestBody = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;
using BeastRequest = http::request<RequestBody>;
using ConnectionBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// The Date header, formatted once a second at most.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc = utcTime(now);
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return text;
}

// Turns the parsed message into the handlers' plain value, reusing the storage `r` has from
// the connection's previous request. Fails for a target that is neither a path nor an absolute
// http URL.
bool toRequest(BeastRequest& m, Request& r) {
  r.method = m.method_string();
  r.target = m.target();
  std::string_view target = r.target;
  bool absoluteForm =
      startsWithIgnoreCase(target, "http://") || startsWithIgnoreCase(target, "https://");
  if (absoluteForm) {
    // Absolute form: the URL's authority stands for the Host header.
    target.remove_prefix(target.find("//") + 2);
    size_t end = target.find_first_of("/?");
    std::string_view authority = target.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    r.host = authority;
    target = end == std::string_view::npos ? std::string_view() : target.substr(end);
  } else if (target.empty() || target[0] != '/') {
    return false;
  }
  bool hostFromHeader = !absoluteForm;
  if (hostFromHeader)
    r.host.clear();
  size_t question = target.find('?');
  r.path = target.substr(0, question);
  r.query = question != std::string_view::npos ? target.substr(question + 1) : std::string_view();
  r.headers.resize(std::distance(m.begin(), m.end()));
  auto field = m.begin();
  for (HeaderField& h : r.headers) {
    h.name = field->name_string();
    h.value = field->value();
    if (hostFromHeader && field->name() == http::field::host) {
      r.host = h.value;  // the first Host header counts
      hostFromHeader = false;
    }
    ++field;
  }
  r.body.assign(m.body().data(), m.body().size());
  wipe(m.body());
  r.bodyTooLarge = false;
  return true;
}

// Empties `w` for the next reply, keeping its storage.
void clearReply(Reply& w) {
  w.status = 200;
  w.headers.clear();
  w.body.clear();
}

// The reply of a blocking route when as many as the front allows run already, or when no thread
// can be had for one more.
void busy(Reply& w) {
  clearReply(w);
  writeJSON(w, 503,
            JsonMap{{"error", "The helper is busy with other requests. Try again in a moment."}});
}

// Runs one step of a request, its route's guard or its handler, so that a failure becomes a
// 500 reply rather than the end of the process. Returns what the step returned; false after a
// failure.
template <class Step>
bool runStep(Reply& w, Step step) {
  try {
    return step();
  } catch (const std::exception&) {
    // Handlers report failures as replies; this is the last line of defence.
    clearReply(w);
    httpError(w, "500 Internal Server Error", 500);
    return false;
  }
}

// The route's guard, on the loop's thread: true when the request may go on to the handler.
bool admitted(const Route& route, const Request& r, Reply& w) {
  return !route.guard || runStep(w, [&] { return route.guard(w, r); });
}

void callHandler(const Route& route, const Request& r, Reply& w) {
  runStep(w, [&] {
    route.handler(w, r);
    return true;
  });
}

// Runs a blocking handler on a thread of its own and resumes the connection with its reply.
Task<Reply> callOnThread(const Route& route, Request r) {
  Executor executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const UseTask, void(Reply)>(
      [&route, &r, executor](auto handler) {
        using Handler = decltype(handler);
        struct Job {
          Handler handler;
          asio::executor_work_guard<Executor> work;
          Request request;
        };
        auto job = std::make_shared<Job>(
            Job{std::move(handler), asio::make_work_guard(executor), std::move(r)});
        auto finish = [job](Reply reply) {
          asio::post(job->work.get_executor(), [job, reply = std::move(reply)]() mutable {
            std::move(job->handler)(std::move(reply));
          });
        };
        try {
          std::thread([&route, job, finish] {
            Reply reply;
            callHandler(route, job->request, reply);
            wipe(job->request.body);
            finish(std::move(reply));
          }).detach();
        } catch (const std::system_error&) {
          wipe(job->request.body);
          Reply reply;
          busy(reply);
          finish(std::move(reply));
        }
      },
      UseTask());
}

// Everything a request gets before its handler runs: the target's form, escapes and the
// redirect to a clean path, which the route table sends without the guard running. Returns the
// route whose handler answers `r` (its path now decoded), or null when `w` holds the answer.
const Route* dispatch(const RouteTable& routes, Request& r, Reply& w) {
  std::optional<std::string> path = percentDecode(r.path, /*plusIsSpace=*/false);
  if (!path) {
    httpError(w, "400 Bad Request", 400);
    return nullptr;
  }
  if (r.method != "CONNECT" && !isCleanPath(*path)) {
    std::string location = escapePath(cleanPath(*path));
    if (!r.query.empty())
      location += "?" + r.query;
    redirect(w, r, location, 301);
    return nullptr;
  }
  r.path = std::move(*path);
  const Route* route = routes.match(r.method, r.path);
  if (route == nullptr)
    notFound(w);
  return route;
}

using RequestParser = http::request_parser<RequestBody>;

// True when the request's body, if any, is framed by its length or by chunked coding alone. Any
// other transfer coding ("xchunked", "chunked, identity", two Transfer-Encoding fields) leaves
// the parser taking the request as one without a body, and the body would then be read as the
// next request.
bool framedPlainly(const BeastRequest& m) {
  auto [first, end] = m.equal_range(http::field::transfer_encoding);
  if (first == end)
    return true;
  return std::next(first) == end && equalsIgnoreCase(trim(first->value()), "chunked");
}

// Parses what `buffer` holds into `parser`, consuming it. True when that ended the request,
// well (`ec` clear) or not; false when more has to be read. A client may send its next request
// before the reply to this one, so the buffer can hold more than one.
bool parseBuffered(RequestParser& parser, ConnectionBuffer& buffer, beast::error_code& ec) {
  while (buffer.size() != 0) {
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec || parser.is_done())
      return true;
    if (used == 0)
      return false;
  }
  return false;
}

// What a read error means for the request being read, as Beast's own read reports it:
// end_of_stream when the connection closed between requests, partial_message within one.
beast::error_code readFailure(RequestParser& parser, beast::error_code ec) {
  if (ec != asio::error::eof)
    return ec;
  if (!parser.got_some())
    return http::error::end_of_stream;
  ec = {};
  parser.put_eof(ec);
  return ec;
}

// Puts `reply` into `out` as it goes on the wire, the one way every reply is written: status
// line, the handler's headers, then Date, Content-Length and the connection's fate, then the
// body (not for HEAD, and never for statuses that have none). With `untilClose` the body is an
// event stream that follows in pieces: no Content-Length, and the connection's close ends it. Head
// and body go out as one buffer: a plain send costs the kernel less than a gathered one, and the
// bodies are small. Beast's own serializer and write came to 0.86x nginx's requests per second in
// bench/ping, where this comes to 0.98-1.00x (12.8-14.6 against 10.8-10.9 us of CPU a request).
void writeReply(const Reply& reply, unsigned version, bool keepAlive, bool head, std::string& out,
                bool untilClose = false) {
  keepAlive = keepAlive && !untilClose;
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += statusText(reply.status);
  out += "\r\n";
  for (const HeaderField& h : reply.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (reply.header("Date").empty()) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!bodyless && !untilClose) {
    out += "Content-Length: ";
    out += std::to_string(reply.body.size());
    out += "\r\n";
  }
  if (version == 10 && keepAlive)
    out += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive)
    out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodyless && !head)
    out += reply.body;
}

// Writes as much of `data` as the socket takes now, without waiting, and leaves in `data` what
// remains. True when that is all of it, or when the write failed (`ec`). A reply nearly always
// fits the socket's buffer, so the event loop seldom waits for a write.
bool writeNow(Socket& socket, asio::const_buffer& data, boost::system::error_code& ec) {
  size_t sent = socket.write_some(data, ec);  // the socket does not block
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  data += sent;
  return ec || data.size() == 0;
}

// Writes `reply` as the connection's last.
Task<> sendLast(Socket& socket, const Reply& reply) {
  std::string wire;
  writeReply(reply, 11, /*keepAlive=*/false, /*head=*/false, wire);
  co_await asio::async_write(socket, asio::buffer(wire), kResume);
}

// Answers a request that could not be parsed with a plain-text reply; the connection ends
// after it.
Task<> refuse(Socket& socket, int status) {
  Reply reply;
  reply.status = status;
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::to_string(status) + " " + std::string(statusText(status));
  co_await sendLast(socket, reply);
}

// Reads and drops what a client still sends after the reply to a body that was cut off:
// closing a socket with unread data resets the connection, and the reset can destroy the reply
// before the client has read it.
Task<> drain(Socket& socket) {
  std::vector<char> sink(16 * 1024);
  size_t total = 0;
  while (total < kDrainLimit) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kResume);
    if (ec)
      break;
    total += n;
  }
}

// The open connections, so that a client which opens many, or sends its requests slowly or
// not at all, cannot take every descriptor and leave the page's own requests unanswered. Only
// the loop's thread touches it.
class ConnectionTable {
 public:
  struct Entry {
    Socket* socket;
    Clock::time_point lastActive;  // accepted, or last sent a byte or was sent a reply
    Clock::time_point headDue;     // when its request's head must be in (max: none is awaited)
    Clock::time_point bodyDue = Clock::time_point::max();  // likewise its body
    bool handled = false;                                  // a blocking handler works for it
    bool closed = false;  // closed by the table; its session has yet to end
  };
  using Handle = std::list<Entry>::iterator;

  // Enters a new connection; when as many as the front keeps are open already, the longest-idle
  // one is closed first.
  Handle add(Socket& socket) {
    if (open_ >= kMaxConnections)
      closeLongestIdle();
    const Clock::time_point now = Clock::now();
    ++open_;
    return entries_.insert(entries_.end(), Entry{&socket, now, now + kHeadTimeout});
  }

  // Forgets a connection whose session ends.
  void remove(Handle e) {
    if (!e->closed)
      --open_;
    entries_.erase(e);
  }

  // Closes the connection that has been idle longest and that no handler works for, if any.
  void closeLongestIdle() {
    Handle oldest = entries_.end();
    for (Handle e = entries_.begin(); e != entries_.end(); ++e) {
      if (!e->closed && !e->handled &&
          (oldest == entries_.end() || e->lastActive < oldest->lastActive)) {
        oldest = e;
      }
    }
    if (oldest != entries_.end())
      close(oldest);
  }

  // Closes every connection whose request head or body is overdue, or whose body has paused
  // too long.
  void closeOverdue(Clock::time_point now) {
    for (Handle e = entries_.begin(); e != entries_.end(); ++e) {
      const bool bodyAwaited = e->bodyDue != Clock::time_point::max();
      if (!e->closed && (e->headDue <= now || e->bodyDue <= now ||
                         (bodyAwaited && e->lastActive + kBodyPause <= now))) {
        close(e);
      }
    }
  }

 private:
  // Its session sees the read or write it waits for fail, and ends.
  void close(Handle e) {
    boost::system::error_code ignored;
    e->socket->close(ignored);
    e->closed = true;
    --open_;
  }

  std::list<Entry> entries_;
  size_t open_ = 0;
};

// A session's entry in the table, for as long as the session lives.
class TableEntry {
 public:
  TableEntry(ConnectionTable& table, Socket& socket) : table_(table), e_(table.add(socket)) {}
  ~TableEntry() { table_.remove(e_); }
  TableEntry(const TableEntry&) = delete;
  TableEntry& operator=(const TableEntry&) = delete;

  ConnectionTable::Entry* operator->() const { return &*e_; }

 private:
  ConnectionTable& table_;
  ConnectionTable::Handle e_;
};

// What the loop keeps for all its sessions.
struct Serving {
  int blockingRunning = 0;
  size_t bodiesInFlight = 0;  // bytes that unfinished bodies have room for
  ConnectionTable connections;
};

// A body's room among kBodiesInFlightLimit, from when its head is in until it is read whole or
// given up.
class BodyRoom {
 public:
  explicit BodyRoom(size_t& inFlight) : inFlight_(inFlight) {}
  ~BodyRoom() { release(); }
  BodyRoom(const BodyRoom&) = delete;
  BodyRoom& operator=(const BodyRoom&) = delete;

  bool taken() const { return taken_; }

  // Takes room for the body `parser` announces; false when there is none.
  template <class Parser>
  bool take(const Parser& parser) {
    taken_ = true;
    const size_t size =
        std::min<uint64_t>(parser.content_length().value_or(kBodyLimit), kBodyLimit);
    if (size <= kSmallBody)
      return true;
    if (inFlight_ + size > kBodiesInFlightLimit)
      return false;
    held_ = size;
    inFlight_ += size;
    return true;
  }

  // Gives the room back: the body is read whole, or given up.
  void release() {
    inFlight_ -= held_;
    held_ = 0;
  }

 private:
  size_t& inFlight_;
  size_t held_ = 0;
  bool taken_ = false;
};

// Counts a blocking handler as running, and marks its connection as worked for, for as long as
// it lives.
class BlockingSlot {
 public:
  BlockingSlot(int& running, bool& handled) : running_(running), handled_(handled) {
    ++running_;
    handled_ = true;
  }
  ~BlockingSlot() {
    --running_;
    handled_ = false;
  }
  BlockingSlot(const BlockingSlot&) = delete;
  BlockingSlot& operator=(const BlockingSlot&) = delete;

 private:
  int& running_;
  bool& handled_;
};

// An event stream between its handler's thread, which writes it, and the loop's, which sends it.
class StreamPipe : public ReplyStream, public std::enable_shared_from_this<StreamPipe> {
 public:
  explicit StreamPipe(Executor loop) : wake_(loop) {}

  bool write(std::string_view piece) override {
    std::lock_guard lock(m_);
    if (gone_)
      return false;
    if (pending_.size() + piece.size() > kStreamBacklogLimit) {
      goneLocked();
      return false;
    }
    pending_ += piece;
    wakeLoop();
    return true;
  }

  void whenGone(std::function<void()> gone) override {
    std::lock_guard lock(m_);
    onGone_ = std::move(gone);
    if (gone_ && onGone_)
      onGone_();
  }

  // The handler has returned (on its thread).
  void ended() {
    std::lock_guard lock(m_);
    ended_ = true;
    wakeLoop();
  }

  // The client has gone, or sending to it failed (on the loop's thread).
  void clientGone() {
    std::lock_guard lock(m_);
    goneLocked();
  }

  // What the loop does next: send `out` (what was written since), or wait, or stop.
  enum class Next { kSend, kWait, kStop };
  Next next(std::string& out) {
    std::lock_guard lock(m_);
    out.clear();
    out.swap(pending_);
    if (gone_)
      return Next::kStop;
    if (!out.empty())
      return Next::kSend;
    return ended_ ? Next::kStop : Next::kWait;
  }

  bool hasEnded() {
    std::lock_guard lock(m_);
    return ended_;
  }

  // Waits on the loop's thread until the handler writes, returns, or the client goes.
  Task<> wait() {
    wake_.expires_at(Timer::time_point::max());
    co_await wake_.async_wait(kResume);
  }

 private:
  void goneLocked() {
    if (!gone_ && onGone_)
      onGone_();
    gone_ = true;
    wakeLoop();
  }

  void wakeLoop() {
    asio::post(wake_.get_executor(), [this, self = shared_from_this()] { wake_.cancel(); });
  }

  Timer wake_;  // touched on the loop's thread alone
  std::mutex m_;
  std::string pending_;
  bool gone_ = false;
  bool ended_ = false;
  std::function<void()> onGone_;
};

// Serves an event stream: runs its handler on a thread of its own, sends the head at once and
// then what the handler writes as it comes, and ends the reply (the connection) when the handler
// returns. A client that closes its end, or falls too far behind, stops the handler. False when
// no thread could be had and nothing was sent.
Task<bool> serveStream(Socket& socket, const Route& route, Request request, unsigned version,
                       ConnectionTable::Entry& entry) {
  Executor executor = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<StreamPipe>(executor);
  try {
    std::thread([&route, pipe, executor, request = std::move(request)]() mutable {
      try {
        route.stream(*pipe, request);
      } catch (const std::exception&) {
        // Handlers report failures as events; this is the last line of defence.
      }
      pipe->ended();
      // The pipe's timer is the loop's: it is let go there.
      asio::post(executor, [pipe = std::move(pipe)] {});
    }).detach();
  } catch (const std::system_error&) {
    co_return false;
  }

  Reply head;
  head.setHeader("Content-Type", "text/event-stream");
  head.setHeader("Cache-Control", "no-store");
  std::string wire;
  writeReply(head, version, /*keepAlive=*/false, /*head=*/false, wire, /*untilClose=*/true);

  // The client sends nothing more; its end closing (or failing) is how it says it has gone.
  bool reading = true;
  asio::co_spawn(
      executor,
      [&socket, &reading, pipe]() -> Task<> {
        std::array<char, 512> sink;
        for (;;) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kResume);
          if (ec)
            break;
        }
        reading = false;
        pipe->clientGone();
      },
      asio::detached);

  for (;;) {
    if (!wire.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(wire), kResume);
      if (ec) {
        pipe->clientGone();
        break;
      }
      entry.lastActive = Clock::now();
    }
    StreamPipe::Next next = pipe->next(wire);
    if (next == StreamPipe::Next::kStop)
      break;
    if (next == StreamPipe::Next::kWait)
      co_await pipe->wait();
  }
  // The handler's slot is free once it has returned, at once after its client has gone.
  while (!pipe->hasEnded())
    co_await pipe->wait();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // The reader holds the socket: it ends before the session does.
  socket.cancel(ignored);
  while (reading)
    co_await pipe->wait();
  co_return true;
}

Task<> session(Socket socket, const RouteTable& routes, Serving& serving) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // for writeNow
  const uint16_t localPort = socket.local_endpoint(ignored).port();
  TableEntry entry(serving.connections, socket);
  ConnectionBuffer buffer;
  // Storage reused from one request to the next.
  Request request;
  Reply reply;
  std::string wire;  // a reply as it goes out
  bool unreadBody = false;
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    beast::error_code ec;
    // The head has a deadline from when the connection began to wait for it, the body one from
    // the head's end, and room among the bodies on their way.
    entry->headDue = Clock::now() + kHeadTimeout;
    BodyRoom room(serving.bodiesInFlight);
    bool noRoom = false;
    while (!parseBuffered(parser, buffer, ec)) {
      if (parser.is_header_done() && !room.taken()) {
        entry->headDue = Clock::time_point::max();
        entry->bodyDue = Clock::now() + kBodyTimeout;
        if (!room.take(parser)) {
          noRoom = true;
          break;
        }
      }
      auto [rec, n] = co_await socket.async_read_some(
          buffer.prepare(beast::read_size(buffer, kHeaderLimit)), kResume);
      if (rec) {
        ec = readFailure(parser, rec);
        break;
      }
      buffer.commit(n);
      entry->lastActive = Clock::now();
    }
    entry->headDue = Clock::time_point::max();
    entry->bodyDue = Clock::time_point::max();
    room.release();
    if (noRoom) {
      // The body is not read: the rest of it is drained after the reply, as for one cut off.
      busy(reply);
      co_await sendLast(socket, reply);
      unreadBody = true;
      break;
    }
    // With the body cut off, the request line and fields are all in but the rest of the body
    // is still on its way.
    bool bodyTooLarge = ec == http::error::body_limit;
    if (ec && !bodyTooLarge) {
      if (ec == http::error::header_limit)
        co_await refuse(socket, 431);
      else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
               ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
        co_await refuse(socket, 400);
      co_return;
    }

    BeastRequest& message = parser.get();
    if (!framedPlainly(message)) {
      co_await refuse(socket, 501);
      co_return;
    }
    unsigned version = message.version();
    bool keepAlive = message.keep_alive() && !bodyTooLarge;
    bool head = message.method() == http::verb::head;
    if (!toRequest(message, request)) {
      co_await refuse(socket, 400);
      co_return;
    }
    request.bodyTooLarge = bodyTooLarge;
    request.localPort = localPort;
    const bool hadBody = !request.body.empty();
    clearReply(reply);
    const Route* route = dispatch(routes, request, reply);
    // The guard answers refused requests here, before any slot is taken, so that they never
    // turn the page's own requests away.
    if (route != nullptr && !admitted(*route, request, reply))
      route = nullptr;  // `reply` holds the refusal
    if (route != nullptr && route->stream && !head) {
      // An event stream ends with its connection.
      bool served = false;
      if (serving.blockingRunning < HttpFront::kBlockingLimit) {
        BlockingSlot slot(serving.blockingRunning, entry->handled);
        served =
            co_await serveStream(socket, *route, std::move(request), version, *entry.operator->());
      }
      if (served)
        co_return;
      busy(reply);
      keepAlive = false;
    } else if (route != nullptr && route->stream) {
      reply.setHeader("Content-Type", "text/event-stream");
      reply.setHeader("Cache-Control", "no-store");
    } else if (route != nullptr && route->blocking) {
      // Each runs on a thread of its own for seconds to minutes: bounded, so that a flood of
      // requests cannot pile up threads and sockets.
      if (serving.blockingRunning >= HttpFront::kBlockingLimit) {
        busy(reply);
      } else {
        BlockingSlot slot(serving.blockingRunning, entry->handled);
        reply = co_await callOnThread(*route, std::move(request));
      }
    } else if (route != nullptr) {
      callHandler(*route, request, reply);
    }
    // The request is done with before its reply goes out: nothing of a body (a password) stays
    // behind, in the body or in the part of the buffer that it was read from.
    if (hadBody) {
      wipe(request.body);
      buffer.shrink_to_fit();
    }

    // Written at once when the socket takes it all, as it nearly always does.
    writeReply(reply, version, keepAlive, head, wire);
    asio::const_buffer out = asio::buffer(wire);
    boost::system::error_code wec;
    if (!writeNow(socket, out, wec))
      std::tie(wec, std::ignore) = co_await asio::async_write(socket, out, kResume);
    entry->lastActive = Clock::now();
    if (wec || !keepAlive) {
      unreadBody = bodyTooLarge;
      break;
    }
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (unreadBody) {
    // The drain has the head's time, so that a client that keeps sending cannot hold it.
    entry->headDue = Clock::now() + kHeadTimeout;
    co_await drain(socket);
  }
}

bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

struct HttpFront::State {
  // Blocking handlers running and the open connections; declared first, so that they outlive
  // the sessions that the loop's end destroys.
  Serving serving;
  // Sockets are only ever touched on the loop's own thread; other threads merely post to it.
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  Acceptor acceptor{io};
  std::string failure;
};

HttpFront::HttpFront(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpFront::~HttpFront() = default;

ListenResult HttpFront::listen(uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();  // the event loop needs descriptors of its own
  } catch (const boost::system::system_error& e) {
    return {nullptr, "listen tcp " + address + ": " + e.code().message()};
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) -> ListenResult {
    return {nullptr, "listen tcp " + address + ": " + std::string(step) + ": " + ec.message()};
  };
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec)
    return fail("socket");
  // Address reuse on POSIX, exclusive use on Windows (platform/port.h).
  ec = prepareListenSocket(state->acceptor.native_handle());
  if (ec)
    return fail("socket option");
  state->acceptor.bind(endpoint, ec);
  if (ec)
    return fail("bind");
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("listen");
  return {std::unique_ptr<HttpFront>(new HttpFront(std::move(state))), std::nullopt};
}

uint16_t HttpFront::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::string HttpFront::serve(const RouteTable& routes) {
  State& s = *state_;
  asio::co_spawn(
      s.io,
      [&s, &routes]() -> Task<> {
        Timer backoff(s.io);
        auto delay = std::chrono::milliseconds(5);
        for (;;) {
          auto [ec, socket] = co_await s.acceptor.async_accept(kResume);
          if (ec && isTemporary(ec)) {
            // Out of descriptors or buffers: make room, wait a little and try again, as servers
            // do.
            if (ec == asio::error::no_descriptors)
              s.serving.connections.closeLongestIdle();
            backoff.expires_after(delay);
            co_await backoff.async_wait(kResume);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
          }
          if (ec) {
            boost::system::error_code ignored;
            s.failure = "accept tcp " + s.acceptor.local_endpoint(ignored).address().to_string() +
                        ":" + std::to_string(s.acceptor.local_endpoint(ignored).port()) + ": " +
                        ec.message();
            s.io.stop();
            co_return;
          }
          delay = std::chrono::milliseconds(5);
          asio::co_spawn(s.io, session(std::move(socket), routes, s.serving), asio::detached);
        }
      },
      asio::detached);
  // Once a second, the connections whose request head is overdue are closed.
  asio::co_spawn(
      s.io,
      [&s]() -> Task<> {
        Timer tick(s.io);
        for (;;) {
          tick.expires_after(std::chrono::seconds(1));
          auto [ec] = co_await tick.async_wait(kResume);
          if (ec)
            co_return;
          s.serving.connections.closeOverdue(Clock::now());
        }
      },
      asio::detached);
  s.io.run();
  return s.failure;
}

}  // namespace velmora
