/*
 * Runs a scriptable TCP server on a background thread that speaks the word-and-sentence API of
 * RouterOS for a small in-memory script store, with failures switched on by its config. Control
 * goes from accept() to one session coroutine per connection, whose serve() loop decodes requests,
 * picks a reply or a fault, records the request and writes the bytes. The coroutines share one
 * io_context run by one thread. The store and the records are also read from the caller's threads,
 * so they sit behind a mutex. start() must come before any connection, and stop() joins the
 * thread.
 */
#include "fakes/api/fake_api_router.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "routeros/sentence_reader.h"

namespace velmora::fakes {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using routeros::EncodeSentence;

namespace {

// Puts the error code first in the awaited tuple instead of throwing, so the coroutines can treat
// a closed connection as a plain end.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The value of the first word that starts with `key` (such as "=name="), if any.
std::optional<std::string> attribute(const Sentence& s, std::string_view key) {
  // Starts at 1 to skip the command word. Only the prefix is cut off, so "=source=a=b" looked up
  // with "=source=" gives "a=b".
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i].compare(0, key.size(), key) == 0)
      return s[i].substr(key.size());
  }
  return std::nullopt;
}

using Reply = std::vector<Sentence>;

// A trap does not end the exchange by itself, so "!done" follows it. Without a message the "!trap"
// sentence goes out bare.
Reply trapReply(const std::optional<std::string>& message) {
  Sentence trap = {"!trap"};
  if (message)
    trap.push_back("=message=" + *message);
  return {trap, {"!done"}};
}

Reply trapReply(const TrapFault& fault) {
  return trapReply(fault.message);
}

constexpr std::string_view kTag = ".tag=";

// The request's tag word, or "" when it has none.
std::string tagOf(const Sentence& request) {
  for (const std::string& word : request) {
    // Returns the whole word, prefix included, so it can be appended to replies unchanged and
    // found again in the request for erasing.
    if (word.starts_with(kTag))
      return word;
  }
  return "";
}

// Every sentence of the reply gets the tag, not just the last, since a client matches each one to
// its request by it. An empty tag adds no word.
std::string encodeTagged(const Reply& reply, const std::string& tag) {
  std::string out;
  for (Sentence s : reply) {
    if (!tag.empty())
      s.push_back(tag);
    out += EncodeSentence(s);
  }
  return out;
}

// Carries no tag because it ends the whole connection, not one request.
std::string fatalReply() {
  return EncodeSentence({"!fatal", "session terminated on request"});
}

}  // namespace

// Needs the request with its tag word still in place. That is how config.rawReply receives it, as
// serve() erases the tag only afterwards.
std::string replyTo(const Sentence& request, const std::vector<Sentence>& reply) {
  return encodeTagged(reply, tagOf(request));
}

struct FakeApiRouter::Impl {
  explicit Impl(FakeApiConfig c) : config(std::move(c)) {}

  // Not changed once the thread runs, so the coroutines read it without taking mu.
  FakeApiConfig config;
  // Declared before the acceptor, which refers to it and so has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;  // guards what follows
  std::vector<Sentence> received;
  std::vector<StoredScript> scripts;
  std::vector<std::string> ran;
  int connections = 0;
  int nextId = 1;

  std::set<tcp::socket*> open;  // connections being served; used on the fake's thread only

  // Takes no lock: the caller holds mu, or is start() before the thread exists. Ids count up and
  // are not reused after a removal: two leftover scripts get "*1" and "*2", and the next one added
  // gets "*3".
  void store(const std::string& name, const std::string& source) {
    std::string id = "*";
    id += std::to_string(nextId++);
    scripts.push_back({id, name, source});
  }

  // The normal answer of a router to one request (without its tag). A script that runs is
  // answered with `*rows` empty rows before that: only counted here, they may be many.
  Reply answer(const Sentence& req, bool& loggedIn, size_t* rows) {
    // Also reached by a sentence that held nothing but a tag, which serve() has erased by now. The
    // empty reply means nothing is written.
    if (req.empty())
      return {};
    const std::string& cmd = req[0];
    if (cmd == "/login") {
      if (config.trapLogin.enabled)
        return trapReply(config.trapLogin);
      if (attribute(req, "=name=") != config.username ||
          attribute(req, "=password=") != config.password) {
        return trapReply(std::string("invalid user name or password (6)"));
      }
      loggedIn = true;
      return {{"!done"}};
    }
    // Login is per connection: the flag lives in serve(), so a second connection has to log in
    // again.
    if (!loggedIn)
      return trapReply(std::string("not logged in"));

    // Held until the return, so a lookup and the change that follows it are one step for the
    // threads reading the records.
    std::lock_guard lock(mu);
    if (cmd == "/system/script/print") {
      const auto name = attribute(req, "?name=");
      // Just the exact list ".id" shortens the rows; any other list, such as ".id,name", still
      // returns all three fields.
      const bool idsOnly = attribute(req, "=.proplist=") == ".id";
      Reply out;
      for (const auto& s : scripts) {
        if (name && s.name != *name)
          continue;
        Sentence re = {"!re", "=.id=" + s.id};
        if (!idsOnly) {
          re.push_back("=name=" + s.name);
          re.push_back("=source=" + s.source);
        }
        out.push_back(std::move(re));
      }
      out.push_back({"!done"});
      return out;
    }
    if (cmd == "/system/script/add") {
      if (config.trapAdd.enabled)
        return trapReply(config.trapAdd);
      const auto name = attribute(req, "=name=");
      if (!name || name->empty())
        return trapReply(std::string("failure: name not set"));
      for (const auto& s : scripts) {
        if (s.name == *name)
          return trapReply(std::string("failure: item with such name already exists"));
      }
      store(*name, attribute(req, "=source=").value_or(""));
      // The last element is the script just stored, since mu is still held.
      return {{"!done", "=ret=" + scripts.back().id}};
    }
    if (cmd == "/system/script/run") {
      if (config.trapRun.enabled)
        return trapReply(config.trapRun);
      const auto number = attribute(req, "=number=");
      for (const auto& s : scripts) {
        // Accepts a name or an id. A request without "=number=" yields an empty optional, which
        // equals no string, and so ends at "no such item".
        if (number == s.name || number == s.id) {
          // Keeps a copy of the source, so the record outlasts the script's removal.
          ran.push_back(s.source);
          *rows = config.runRows;
          return {{"!done"}};
        }
      }
      return trapReply(std::string("no such item"));
    }
    if (cmd == "/system/script/remove") {
      if (config.trapRemove.enabled)
        return trapReply(config.trapRemove);
      const auto id = attribute(req, "=.id=");
      for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (id == it->id) {
          scripts.erase(it);
          return {{"!done"}};
        }
      }
      return trapReply(std::string("no such item"));
    }
    return trapReply(std::string("no such command prefix"));
  }

  awaitable<void> write(tcp::socket& socket, const std::string& bytes) {
    // Zero means one piece. With writeChunk 4, ten bytes go out as 4, 4 and 2, with writeGap
    // before the second and third.
    const size_t piece = config.writeChunk == 0 ? bytes.size() : config.writeChunk;
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
      if (pos > 0 && config.writeGap.count() > 0) {
        asio::steady_timer gap(socket.get_executor(), config.writeGap);
        co_await gap.async_wait(kNoThrow);
      }
      auto [ec, n] = co_await asio::async_write(
          socket, asio::buffer(bytes.data() + pos, std::min(piece, bytes.size() - pos)), kNoThrow);
      if (ec)
        co_return;
    }
  }

  // Replaces the reply with endless data and ends only when a write fails, because the client hung
  // up or stop() closed the socket.
  awaitable<void> flood(tcp::socket& socket) {
    std::string block;
    if (config.flood == FakeApiConfig::Flood::kEmptySentences) {
      block.assign(64 * 1024, '\0');
    } else {
      // Each pair is a word of length 1 holding "x". No zero-length word ever follows, so the
      // client sees one sentence that never ends.
      while (block.size() < 64 * 1024)
        block += "\x01x";
    }
    for (;;) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block), kNoThrow);
      if (ec)
        co_return;
    }
  }

  awaitable<void> session(tcp::socket socket) {
    if (config.closeAtOnce)
      co_return;  // the socket closes as the coroutine ends
    // The socket lives in this coroutine's frame, so its address holds until the erase below. A
    // pointer left in the set after that would dangle in stop().
    open.insert(&socket);
    co_await serve(socket);
    open.erase(&socket);
  }

  awaitable<void> serve(tcp::socket& socket) {
    error_code ignored;
    // Sends small pieces at once; otherwise the system could hold them back and merge what write()
    // split.
    socket.set_option(tcp::no_delay(true), ignored);
    // Kept outside the loop because a sentence may be split over several reads; one read may also
    // complete several requests.
    routeros::SentenceReader reader;
    std::vector<Sentence> requests;
    std::vector<char> buf(65536);
    // Counts this connection's requests from 0, the login included. With the login first,
    // closeAtExchange 1 hits the request after it.
    int exchange = 0;
    bool loggedIn = false;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec)
        co_return;
      requests.clear();
      reader.feed(std::string_view(buf.data(), n), requests);
      for (auto& req : requests) {
        const int ex = exchange++;
        std::string reply;
        // Closing here sends no answer, while a silent exchange leaves the connection open. Both
        // are still recorded below.
        bool close = ex == config.closeAtExchange;
        const bool silent = config.silentFromExchange >= 0 && ex >= config.silentFromExchange;
        std::optional<std::string> raw;
        if (!close && !silent && config.rawReply)
          raw = config.rawReply(ex, req);
        const std::string tag = tagOf(req);
        if (!tag.empty())
          req.erase(std::find(req.begin(), req.end(), tag));
        const bool run = !req.empty() && req[0] == "/system/script/run";
        if (close || silent) {
          // nothing to answer
        } else if (ex == config.fatalAtExchange) {
          reply = fatalReply();
          close = true;
        } else if (raw) {
          reply = std::move(*raw);
        } else {
          size_t rows = 0;
          Reply r = answer(req, loggedIn, &rows);
          using RunEnd = FakeApiConfig::RunEnd;
          // Run endings apply to refused runs too: a trap then loses its "!done" but keeps its
          // "!trap".
          const RunEnd end = run ? config.runEnd : RunEnd::kDone;
          if (end != RunEnd::kDone && end != RunEnd::kDoneThenClose)
            r.pop_back();  // no closing "!done"
          close = end == RunEnd::kClose || end == RunEnd::kFatal || end == RunEnd::kDoneThenClose;
          // Encoded once and repeated, as there may be many. With runRows 3 and tag ".tag=7",
          // three tagged "!re" sentences precede the tagged "!done".
          const std::string row = encodeTagged({{"!re"}}, tag);
          reply.reserve(rows * row.size());
          for (size_t i = 0; i < rows; i++)
            reply += row;
          reply += encodeTagged(r, tag);
          if (end == RunEnd::kFatal)
            reply += fatalReply();
        }
        // Worked out before the request is moved into the record, which leaves it unusable.
        const bool removal = !req.empty() && req[0] == "/system/script/remove";
        // Recorded before the answer goes out, so a client that has its answer finds it here.
        if (config.recordRequests) {
          std::lock_guard lock(mu);
          received.push_back(std::move(req));
        }
        if (config.flood != FakeApiConfig::Flood::kNone) {
          co_await flood(socket);
          co_return;
        }
        std::chrono::milliseconds delay{0};
        if (removal)
          delay = config.removeDelay;
        // An entry for this exchange replaces removeDelay, even with zero. The wait holds up later
        // requests on this connection, but not other connections.
        if (auto it = config.late.find(ex); it != config.late.end())
          delay = it->second;
        if (delay.count() > 0) {
          asio::steady_timer timer(socket.get_executor(), delay);
          co_await timer.async_wait(kNoThrow);
        }
        if (!reply.empty())
          co_await write(socket, reply);
        if (close)
          co_return;
      }
    }
  }

  awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec)
        co_return;
      {
        // Counted before the session starts, so connections dropped by closeAtOnce are included.
        std::lock_guard lock(mu);
        connections++;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeApiRouter::FakeApiRouter(FakeApiConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

// The thread uses Impl, so it has to be joined before impl_ goes away.
FakeApiRouter::~FakeApiRouter() {
  stop();
}

// Returns nothing on success, else the reason. A failure leaves the thread unstarted, so stop()
// has nothing to do.
std::optional<std::string> FakeApiRouter::start() {
  Impl& m = *impl_;
  for (const auto& name : m.config.leftoverScripts)
    m.store(name, "# left over");
  error_code ec;
  const auto address = asio::ip::make_address(m.config.address, ec);
  if (ec)
    return "bad address " + m.config.address + ": " + ec.message();
  const tcp::endpoint endpoint(address, m.config.port);
  m.acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    m.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    m.acceptor.bind(endpoint, ec);
  if (ec)
    return "cannot bind " + m.config.address + ": " + ec.message();
  // Asks the socket for its port, since a configured port of 0 lets the system choose one.
  m.port = m.acceptor.local_endpoint(ec).port();
  if (m.config.refuse) {
    // Keep the port number but let nobody listen: connections to it are refused.
    m.acceptor.close(ec);
    return std::nullopt;
  }
  m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return "cannot listen: " + ec.message();
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(m.io, m.accept(), asio::detached);
  m.thread = std::thread([&m] { m.io.run(); });
  return std::nullopt;
}

// May be called repeatedly, but not from the fake's own thread, such as inside rawReply, as it
// would join itself. Closing sockets does not cancel timers, so the join also waits out a running
// delay.
void FakeApiRouter::stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable())
    return;
  // Closing the listener and every connection ends each coroutine; the thread then runs out
  // of work.
  asio::post(m.io, [&m] {
    error_code ignored;
    m.acceptor.close(ignored);
    for (tcp::socket* s : m.open)
      s->close(ignored);
  });
  m.thread.join();
}

const std::string& FakeApiRouter::address() const {
  return impl_->config.address;
}
// Needs no lock: start() sets the port before the thread exists.
uint16_t FakeApiRouter::port() const {
  return impl_->port;
}

// Returns a copy made under the lock, so the caller's list does not change while connections go
// on.
std::vector<Sentence> FakeApiRouter::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<StoredScript> FakeApiRouter::scripts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->scripts;
}

std::vector<std::string> FakeApiRouter::ran() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ran;
}

int FakeApiRouter::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace velmora::fakes
