#include "fakes/service/fake_service.h"

#include <zlib.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velmora::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

struct FakeService::State {
  asio::io_context io;  // first, so that it goes last and takes pending connections with it
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  Options options;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::set<std::string> usedLinks;  // answered once with 200 (Options::oneTimeLinks)
  uint16_t port = 0;
  std::thread thread;
};

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq != pair.npos && pair.substr(0, eq) == name)
      return percentDecode(pair.substr(eq + 1));
  }
  return "";
}

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return status >= 300 && status < 400 ? "Redirect" : "Status";
  }
}

// fakeBigBody(), or its first `bytes` bytes when the query names them.
std::string bigBody(std::string_view query) {
  std::string bytes = queryValue(query, "bytes");
  return bytes.empty() ? fakeBigBody() : fakeBigBody().substr(0, std::stoul(bytes));
}

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool endless = false;
  bool slow = false;
};

Answer route(const RecordedRequest& r) {
  std::string_view target = r.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == target.npos ? std::string_view() : target.substr(q + 1);
  Answer a;
  if (path == "/script" || path.starts_with("/api/v1/public/router-setup/")) {
    a.body = kFakeScript;
  } else if (path == "/empty") {
  } else if (path == "/big") {
    a.body = bigBody(query);
  } else if (path == "/gzip") {
    a.headers.push_back({"Content-Encoding", "gzip"});
    a.body = gzip(bigBody(query));
  } else if (path == "/endless") {
    a.endless = true;
  } else if (path == "/missing") {
    a.status = 404;
    a.body = "not found\n";
  } else if (path == "/error") {
    a.status = 500;
    a.body = "internal error\n";
  } else if (path == "/nocontent") {
    a.status = 204;
  } else if (path == "/redirect") {
    std::string status = queryValue(query, "status");
    a.status = status.empty() ? 302 : std::stoi(status);
    a.headers.push_back({"Location", queryValue(query, "to")});
  } else if (path == "/loop") {
    a.status = 302;
    a.headers.push_back({"Location", "/loop"});
  } else if (path == "/slow") {
    a.slow = true;
    a.body = kFakeScript;
  } else {
    a.status = 404;
  }
  a.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  return a;
}

RecordedRequest parseHead(std::string_view head) {
  RecordedRequest r;
  size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.remove_prefix(end + 2);
  while (!head.empty()) {
    end = head.find("\r\n");
    line = head.substr(0, end);
    head.remove_prefix(end == head.npos ? head.size() : end + 2);
    size_t colon = line.find(':');
    if (colon == line.npos)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    r.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return r;
}

template <class Stream>
asio::awaitable<void> serveRequests(FakeService::State& s, Stream& stream) {
  std::string buffer;
  for (;;) {
    size_t n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                               asio::use_awaitable);
    RecordedRequest request = parseHead(std::string_view(buffer).substr(0, n));
    buffer.erase(0, n);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.requests.push_back(request);
    }
    Answer a = route(request);
    if (s.options.oneTimeLinks && request.target.starts_with("/api/v1/public/router-setup/")) {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.usedLinks.insert(request.target).second)
        a = Answer{.status = 404, .headers = a.headers, .body = "not found\n"};
    }
    if (a.slow) {
      asio::steady_timer timer(co_await asio::this_coro::executor, s.options.slowDelay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    for (auto& [name, value] : a.headers)
      head += name + ": " + value + "\r\n";
    if (a.endless)
      head += "Connection: close\r\n";
    else if (a.status != 204)
      head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    if (a.endless) {
      const std::string chunk(64 * 1024, 'x');
      for (;;)
        co_await asio::async_write(stream, asio::buffer(chunk), asio::use_awaitable);
    }
    if (request.method != "HEAD" && !a.body.empty())
      co_await asio::async_write(stream, asio::buffer(a.body), asio::use_awaitable);
  }
}

asio::awaitable<void> serveConnection(FakeService::State& s, tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));  // head and body go out in separate writes
  if (!s.tls) {
    co_await serveRequests(s, socket);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *s.tls);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  co_await serveRequests(s, stream);
}

asio::awaitable<void> acceptLoop(FakeService::State& s) {
  for (;;) {
    tcp::socket socket = co_await s.acceptor.async_accept(asio::use_awaitable);
    // A connection's failure (the client went away, refused our certificate) ends only it.
    asio::co_spawn(s.io, serveConnection(s, std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace

const std::string& fakeBigBody() {
  static const std::string kBody = [] {
    std::string b;
    for (int i = 0; b.size() < 2 * 1024 * 1024; ++i)
      b += ":put \"line " + std::to_string(i) + " of a long fake script\"\n";
    b.resize(2 * 1024 * 1024);
    return b;
  }();
  return kBody;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers) {
    if (sameName(n, name))
      return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (auto& h : headers) {
    if (sameName(h.first, name))
      return true;
  }
  return false;
}

std::unique_ptr<FakeService> FakeService::start(const Options& options) {
  auto s = std::make_unique<State>();
  s->options = options;
  if (options.tls) {
    s->tls.emplace(asio::ssl::context::tls_server);
    s->tls->use_certificate_chain(asio::buffer(options.certPem));
    s->tls->use_private_key(asio::buffer(options.keyPem), asio::ssl::context::pem);
  }
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  s->acceptor.open(at.protocol());
  s->acceptor.bind(at);
  s->acceptor.listen();
  s->port = s->acceptor.local_endpoint().port();
  asio::co_spawn(s->io, acceptLoop(*s), [](std::exception_ptr) {});
  s->thread = std::thread([state = s.get()] { state->io.run(); });
  return std::unique_ptr<FakeService>(new FakeService(std::move(s)));
}

FakeService::FakeService(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeService::~FakeService() {
  state_->io.stop();
  state_->thread.join();
}

uint16_t FakeService::port() const {
  return state_->port;
}

std::string FakeService::url(std::string_view path) const {
  return std::string(state_->tls ? "https" : "http") + "://localhost:" + std::to_string(port()) +
         std::string(path);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

}  // namespace velmora::fakes
