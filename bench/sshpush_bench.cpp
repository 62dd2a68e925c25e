// foldContinuations and firstFailure over 1 MiB and 4 MiB of text, typical and hostile
// shapes alike: both must stay linear in the text's length (same rate at both sizes).
#include <benchmark/benchmark.h>

#include <string>

#include "sshpush/shell_output.h"

namespace {

constexpr size_t kMiB = 1 << 20;

std::string repeatTo(const std::string& unit, size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size)
    text += unit;
  text.resize(size);
  return text;
}

void runFold(benchmark::State& state, const std::string& script) {
  for (auto _ : state)
    benchmark::DoNotOptimize(velmora::sshpush::foldContinuations(script));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}

void runFirstFailure(benchmark::State& state, const std::string& output) {
  for (auto _ : state)
    benchmark::DoNotOptimize(velmora::sshpush::firstFailure(output));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}

void BM_FoldTypicalScript(benchmark::State& state) {
  runFold(state, repeatTo("/ip firewall filter add chain=input action=accept \\\r\n"
                          "    protocol=tcp dst-port=8291 comment=\"velmora\"\r\n",
                          static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FoldTypicalScript)->Arg(kMiB)->Arg(4 * kMiB);

void BM_FoldBlanksWithoutBackslash(benchmark::State& state) {
  runFold(state, repeatTo(" \t", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FoldBlanksWithoutBackslash)->Arg(kMiB)->Arg(4 * kMiB);

void BM_FoldBackslashesWithoutLineEnds(benchmark::State& state) {
  runFold(state, repeatTo(" \\ \t\\\r", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FoldBackslashesWithoutLineEnds)->Arg(kMiB)->Arg(4 * kMiB);

void BM_FoldEveryLineContinued(benchmark::State& state) {
  runFold(state, repeatTo("\\\n", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FoldEveryLineContinued)->Arg(kMiB)->Arg(4 * kMiB);

void BM_FirstFailureCleanOutput(benchmark::State& state) {
  runFirstFailure(state, repeatTo("  flags: X - disabled, I - invalid; D - dynamic\r\n",
                                  static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FirstFailureCleanOutput)->Arg(kMiB)->Arg(4 * kMiB);

void BM_FirstFailureOneLongLine(benchmark::State& state) {
  runFirstFailure(state, repeatTo("failure no colon syntax-error bad-command ",
                                  static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FirstFailureOneLongLine)->Arg(kMiB)->Arg(4 * kMiB);

void BM_FirstFailureNearMissPositions(benchmark::State& state) {
  runFirstFailure(state, repeatTo("((line 12 column x) (line 7 column 3 ",
                                  static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FirstFailureNearMissPositions)->Arg(kMiB)->Arg(4 * kMiB);

void BM_FirstFailureEmptyLines(benchmark::State& state) {
  runFirstFailure(state, repeatTo("\r\n", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_FirstFailureEmptyLines)->Arg(kMiB)->Arg(4 * kMiB);

}  // namespace

BENCHMARK_MAIN();
