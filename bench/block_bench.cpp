// Costs of per-block processing on the audio thread: one block with an empty World, the drain
// and dispatch of small command records, and the IN-ring write that transport threads pay, from
// one thread and from four at once. The per_block and per_record counters are seconds (shown
// with SI prefixes: "850n" is 850 ns).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "AudioProcessor.h"
#include "EngineCore.h"
#include "InRingDrain.h"
#include "OscIngress.h"
#include "PacketDispatch.h"
#include "SharedWord.h"
#include "StorageBlock.h"
#include "SynthRoute.h"
#include "lanes/IngressRing.h"
#include "lanes/OutRing.h"

namespace {

constexpr double kSampleRate = 48000.0;
constexpr double kStartSeconds = 3900000000.0;
// "/none": the smallest command the World performs, with an empty argument list.
constexpr char kSmallCommand[12] = {'/', 'n', 'o', 'n', 'e', 0, 0, 0, ',', 0, 0, 0};

OscIngress gRoutes;
double gBlockSeconds = kStartSeconds;

void BringUp() {
  const uint32_t options[kAlInitOptionCount] = {1024, 1024, 1024, 64, 1024, 2, 2, 16384, 64, 8192, 64, 1, 0, 0};
  al_init(options, kSampleRate);
  gRoutes.defaultFn = al_synth_default_route;
  g_active_ingress.store(&gRoutes);
}

bool NextBlock() {
  const bool ran = process_audio(2, 0, gBlockSeconds);
  gBlockSeconds += 64.0 / kSampleRate;
  return ran;
}

// Nobody drains replies or log lines here; keep the OUT ring from filling up.
void DiscardOut() { SharedWord_Store(control->outTail, SharedWord_Load(control->outHead)); }

void BM_EmptyBlock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NextBlock());
  DiscardOut();
  state.counters["per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmptyBlock);

// A full drain of 32 small records and the block around it, per iteration.
void BM_WriteAndDrainSmallRecords(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kInRecordsPerBlock; ++i) al_ingress_write(kSmallCommand, sizeof kSmallCommand, 1);
    NextBlock();
    DiscardOut();
  }
  state.SetItemsProcessed(state.iterations() * kInRecordsPerBlock);
  state.counters["per_record"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kInRecordsPerBlock),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriteAndDrainSmallRecords);

// Writers only; when the ring is full the writer empties it as a reader would and tries again.
void BM_IngressWrite(benchmark::State& state) {
  for (auto _ : state) {
    while (!al_ingress_write(kSmallCommand, sizeof kSmallCommand, 1)) {
      SharedWord_Store(control->inTail, SharedWord_Load(control->inHead));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IngressWrite)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  BringUp();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_active_ingress.store(nullptr);
  teardown_memory();
  return 0;
}
