// ExtractSetupURL on a megabyte of text that almost holds setup links: the pattern must stay
// linear however the paste is made up.
#include <benchmark/benchmark.h>

#include <string>

#include "service/build_config.h"
#include "service/setup_link.h"

namespace {

const std::string kPath = "/api/v1/public/router-setup/";
const std::string kToken47 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghijk";

// Repeats `piece` up to 1 MiB.
std::string mebibyteOf(const std::string& piece) {
  std::string text;
  while (text.size() + piece.size() <= 1024 * 1024)
    text += piece;
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state)
    benchmark::DoNotOptimize(velmora::ExtractSetupURL(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// Whole links one token character short, separated by spaces.
void BM_ShortTokens(benchmark::State& state) {
  run(state,
      mebibyteOf("https://" + std::string(velmora::build::kApiHost) + kPath + kToken47 + ".rsc "));
}
BENCHMARK(BM_ShortTokens);

// One unbroken run without white space, so every "https://" stays a live candidate.
void BM_NoWhiteSpace(benchmark::State& state) {
  run(state,
      mebibyteOf("https://" + std::string(velmora::build::kApiHost) + kPath + kToken47 + "-.rsc"));
}
BENCHMARK(BM_NoWhiteSpace);

// Schemes and paths without any token.
void BM_SchemesOnly(benchmark::State& state) {
  run(state, mebibyteOf("http://https://" + kPath));
}
BENCHMARK(BM_SchemesOnly);

// Control characters and high bytes.
void BM_BinaryNoise(benchmark::State& state) {
  std::string piece;
  for (int i = 0; i < 256; ++i)
    piece += static_cast<char>((i * 37) & 0xff);
  run(state, mebibyteOf(piece));
}
BENCHMARK(BM_BinaryNoise);

}  // namespace

BENCHMARK_MAIN();
