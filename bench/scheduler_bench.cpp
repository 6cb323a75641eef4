// Costs on the audio thread: filling and draining the time-tag scheduler, a compaction of a
// fragmented pool, a family flush, and keeping the node-tree mirror current.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "NodeTreeMirror.h"
#include "Scheduler.h"

namespace {

using EngineScheduler::EngineMeta;

void popAndFree(EngineSchedulerType& s) {
    const int16_t slot = s.top().slot;
    s.heapPop();
    s.freeSlot(slot);
}

std::vector<int64_t> randomTimes(size_t n) {
    std::mt19937_64 rng(1);
    std::vector<int64_t> times(n);
    for (auto& t : times) t = static_cast<int64_t>(rng() >> 1);
    return times;
}

void BM_SchedulerFillAndDrain(benchmark::State& state) {
    auto s = std::make_unique<EngineSchedulerType>();
    const int n = static_cast<int>(state.range(0));
    const auto times = randomTimes(n);
    const char payload[64] = {};
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) s->add(times[i], EngineScheduler::kSynthTag, EngineMeta{0}, payload, sizeof payload);
        while (!s->empty()) popAndFree(*s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SchedulerFillAndDrain)->Arg(16)->Arg(512);

// Worst case of one insertion: 512 payloads of 1 KiB fill the pool and the first one leaves, so
// the next insertion sorts the other 511 and moves them all down.
void BM_SchedulerCompactingAdd(benchmark::State& state) {
    auto s = std::make_unique<EngineSchedulerType>();
    const std::vector<char> payload(EngineScheduler::kPoolBytes / 512);
    for (auto _ : state) {
        state.PauseTiming();
        s->reset();
        for (int i = 0; i < 512; ++i) s->add(i, 1, EngineMeta{0}, payload.data(), payload.size());
        popAndFree(*s);
        state.ResumeTiming();
        benchmark::DoNotOptimize(s->add(1000, 1, EngineMeta{0}, payload.data(), payload.size()));
    }
}
BENCHMARK(BM_SchedulerCompactingAdd);

void BM_SchedulerFlushFamily(benchmark::State& state) {
    auto s = std::make_unique<EngineSchedulerType>();
    const auto times = randomTimes(512);
    for (auto _ : state) {
        state.PauseTiming();
        s->reset();
        for (int i = 0; i < 512; ++i) {
            s->add(times[i], i % 2 ? EngineScheduler::kClockTag : EngineScheduler::kSynthTag, EngineMeta{0}, "x", 1);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(s->removeTag(EngineScheduler::kClockTag));
    }
}
BENCHMARK(BM_SchedulerFlushFamily);

// A full mirror: one synth leaves from the middle of the root group and a new one takes its place.
void BM_NodeTreeRemoveAndAdd(benchmark::State& state) {
    std::vector<uint32_t> region(kNodeTreeSize / 4);
    const NodeTreeRegion r = NodeTree_Region(region.data(), kNodeTreeSize);
    NodeTree_ResetRegion(r.header);
    NodeTree_InitIndices();
    const int32_t count = static_cast<int32_t>(kNodeTreeEntryCount);
    const NodeTreeNode root{0, -1, 1, -1, -1, 1, nullptr};
    NodeTree_Add(&root, r.header, r.entries);
    for (int32_t id = 1; id < count; ++id) {
        const NodeTreeNode n{id, 0, 0, id - 1 > 0 ? id - 1 : -1, id + 1 < count ? id + 1 : -1, -1, "sine"};
        NodeTree_Add(&n, r.header, r.entries);
    }
    int32_t id = count / 2;
    for (auto _ : state) {
        NodeTree_Remove(id, r.header, r.entries);
        const NodeTreeNode n{id, 0, 0, id - 1, id + 1, -1, "sine"};
        NodeTree_Add(&n, r.header, r.entries);
    }
    benchmark::DoNotOptimize(r.header->version);
}
BENCHMARK(BM_NodeTreeRemoveAndAdd);

}  // namespace

BENCHMARK_MAIN();
