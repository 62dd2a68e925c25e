// Speed of the API client's encoding and receive path, and of delivering a large script to a
// router over loopback compared with a plain TCP transfer of the same bytes.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "fakes/api/fake_api_router.h"
#include "routeros/client.h"
#include "routeros/codec.h"
#include "routeros/sentence_reader.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace velmora;
using routeros::Sentence;

constexpr size_t kMiB = 1 << 20;

void BM_EncodeWordOf1MiB(benchmark::State& state) {
  const Sentence words = {"/system/script/add", "=name=velmora-setup",
                          "=source=" + std::string(kMiB, 'x')};
  for (auto _ : state) {
    std::string bytes = routeros::EncodeSentence(words);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_EncodeWordOf1MiB);

// One sentence of `words` words of 1 KiB each.
std::string BigSentence(size_t words) {
  return routeros::EncodeSentence(Sentence(words, std::string(1024, 'w')));
}

// One 16 MiB sentence fed in 4096-byte reads, as the client receives it.
void BM_StreamingDecode16MiB(benchmark::State& state) {
  const std::string stream = BigSentence(16384);
  for (auto _ : state) {
    routeros::SentenceReader reader;
    std::vector<Sentence> out;
    for (size_t pos = 0; pos < stream.size(); pos += 4096)
      reader.feed(std::string_view(stream).substr(pos, 4096), out);
    if (out.size() != 1 || out[0].size() != 16384)
      state.SkipWithError("wrong decode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_StreamingDecode16MiB)->Unit(benchmark::kMillisecond);

// For comparison: re-reading the whole pending buffer at every read, the literal way. Only
// 1 MiB: its cost grows with the square of the sentence's size.
void BM_RereadPendingDecode1MiB(benchmark::State& state) {
  const std::string stream = BigSentence(1024);
  for (auto _ : state) {
    std::string pending;
    std::vector<Sentence> out;
    for (size_t pos = 0; pos < stream.size(); pos += 4096) {
      pending += std::string_view(stream).substr(pos, 4096);
      auto r = routeros::ReadSentences(pending);
      for (auto& s : r.sentences)
        out.push_back(std::move(s));
      pending = std::string(r.remainder);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_RereadPendingDecode1MiB)->Unit(benchmark::kMillisecond);

// Storing a 1 MiB script on the fake router: the whole request written, decoded by the router
// and answered.
void BM_Deliver1MiBScript(benchmark::State& state) {
  fakes::FakeApiConfig config;
  config.recordRequests = false;
  config.rawReply = [](int, const Sentence& request) -> std::optional<std::string> {
    return fakes::replyTo(request, {{"!done"}});
  };
  fakes::FakeApiRouter fake(config);
  if (auto err = fake.start()) {
    state.SkipWithError(err->c_str());
    return;
  }
  auto client = routeros::Client::New(fake.address(), "admin", "");
  client.port = fake.port();
  if (client.Connect(std::chrono::seconds(5))) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string script(kMiB, 'x');
  for (auto _ : state) {
    auto reply = client.send({"/system/script/add", "=name=velmora-setup", "=source=" + script},
                             std::chrono::seconds(20));
    if (reply.error)
      state.SkipWithError(reply.error->Message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Deliver1MiBScript)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 1 MiB over a plain loopback connection: written, read whole by the peer, which
// answers with one byte.
void BM_PlainLoopback1MiB(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const size_t size = kMiB + 64;  // about the request's size with its prefixes
  std::thread peer([&] {
    asio::io_context peerIo;
    tcp::socket s(peerIo);
    acceptor.accept(s);
    std::vector<char> buf(size);
    boost::system::error_code ec;
    for (;;) {
      asio::read(s, asio::buffer(buf), ec);
      if (ec)
        return;
      asio::write(s, asio::buffer("k", 1), ec);
    }
  });
  tcp::socket s(io);
  s.connect(acceptor.local_endpoint());
  const std::string bytes(size, 'x');
  for (auto _ : state) {
    std::string request = bytes;  // the client builds its request bytes each time too
    asio::write(s, asio::buffer(request));
    char ack;
    asio::read(s, asio::buffer(&ack, 1));
  }
  s.close();
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_PlainLoopback1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
