/*
 * Checks the scheduler's event queue and the functions that parse, flush and defer OSC messages
 * into it. An event takes a slot and a stretch of the payload pool; heapPop takes it off the heap,
 * but the slot and its bytes stay held until freeSlot, so the tests read the top, pop, copy the
 * payload and then free. Labelled payload patterns and plain reference models show whether order
 * and bytes survive compaction, flushes and resets. Tests based on SchedulerTest own their
 * scheduler, while the flush-message and defer tests use the process-wide one and reset it before
 * and after.
 */
#include "Scheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "StorageBlock.h"
#include "tests/support/OscBuilder.h"

// Present when the test runs under AddressSanitizer: calls the hooks on every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*))
    __attribute__((weak));

namespace {

using EngineScheduler::EngineMeta;

// Both values are per thread, so allocations on other threads leave the count alone. The hook that
// raises it runs inside the allocator and must not allocate itself.
thread_local bool t_countAllocations = false;
thread_local int t_allocations = 0;

void countAllocation(const volatile void*, size_t) {
    if (t_countAllocations) ++t_allocations;
}

void ignoreFree(const volatile void*) {}

struct Event {
    int64_t time;
    uint32_t tag;
    uint32_t callerId;
    std::string payload;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{time " << e.time << ", tag " << e.tag << ", caller " << e.callerId << ", " << e.payload.size()
              << " bytes}";
}

// Pops every event the way the block loop does: read the root, pop, use the payload, free.
std::vector<Event> drainAll(EngineSchedulerType& s) {
    std::vector<Event> out;
    while (!s.empty()) {
        // The slot index has to be taken before heapPop, which puts another event at the top.
        // Popping leaves the slot's fields and payload readable; the string copy below must be
        // done before freeSlot gives them up.
        const int16_t slot = s.top().slot;
        s.heapPop();
        const auto& sl = s.slots[slot];
        out.push_back(Event{sl.time, sl.tag, sl.meta.callerId,
                            std::string(reinterpret_cast<const char*>(s.payload(slot)), sl.size)});
        s.freeSlot(slot);
    }
    return out;
}

bool addEvent(EngineSchedulerType& s, const Event& e) {
    return s.add(e.time, e.tag, EngineMeta{e.callerId}, e.payload.data(), e.payload.size());
}

// A payload whose every byte depends on its label, so a payload that was moved wrongly or
// overwritten by another shows up as a mismatch.
std::string patterned(uint32_t label, size_t size) {
    std::string s(size, '\0');
    // The same label gives the same bytes each time, so tests rebuild the expected payload instead
    // of storing it. Label 0 starts at x = 1; the first step makes 1103527590, whose top byte is
    // 65, 'A'. The top byte is used because the low bits of such a generator repeat after few
    // steps.
    uint32_t x = label * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class SchedulerTest : public ::testing::Test {
protected:
    std::unique_ptr<EngineSchedulerType> sched = std::make_unique<EngineSchedulerType>();
};

TEST(SchedulerTags, AreTheFnv1aHashesOfTheirFamilyNames) {
    EXPECT_EQ(EngineScheduler::kDefaultTag, 0x933B5BDEu);
    EXPECT_EQ(EngineScheduler::kSynthTag, 0xC0214F59u);
    EXPECT_EQ(EngineScheduler::kClockTag, 0x15A40F5Du);
    EXPECT_EQ(EngineScheduler::tagForName(""), 0x811C9DC5u);
}

TEST_F(SchedulerTest, EventsLeaveInTimeOrderAndTiesInInsertionOrder) {
    // Few distinct times so that most events tie; the reference order is a stable sort by time.
    std::mt19937 rng(7);
    const int64_t times[] = {-5, 0, 1, 2, 1000, int64_t{1} << 40, INT64_MAX};
    std::vector<Event> inserted;
    for (int i = 0; i < 512; ++i) {
        // Braced initialisers are evaluated left to right, so the two rng draws happen in a fixed
        // order and the sequence repeats from the seed. The caller id numbers the event, which
        // tells ties apart.
        Event e{times[rng() % std::size(times)], EngineScheduler::kSynthTag, static_cast<uint32_t>(i),
                patterned(i, rng() % 64)};
        ASSERT_TRUE(addEvent(*sched, e)) << i;
        inserted.push_back(e);
    }
    std::vector<Event> expected = inserted;
    // NTP times order as unsigned numbers: -5 is a time near the end of the era, not before 0.
    std::stable_sort(expected.begin(), expected.end(), [](const Event& a, const Event& b) {
        // -5 becomes 2^64 - 5, which is above INT64_MAX, so those events leave last.
        return static_cast<uint64_t>(a.time) < static_cast<uint64_t>(b.time);
    });
    EXPECT_EQ(drainAll(*sched), expected);
    EXPECT_EQ(sched->liveCount, 0);
    EXPECT_EQ(sched->poolUsed, 0u);
}

TEST_F(SchedulerTest, TiesStayInInsertionOrderAcrossResets) {
    // The insertion counter is never reset, so events added after a reset still order by arrival.
    ASSERT_TRUE(addEvent(*sched, Event{10, 1, 1, "a"}));
    sched->reset();
    EXPECT_TRUE(sched->empty());
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(addEvent(*sched, Event{10, 1, i, "b"}));
    const auto out = drainAll(*sched);
    ASSERT_EQ(out.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].callerId, i);
}

TEST_F(SchedulerTest, The513thEventIsRefusedWhateverTheSizes) {
    struct Case {
        const char* name;
        size_t size;
    };
    // The sizes separate the two limits: 512 payloads of 1024 bytes are 524288 bytes, the whole
    // pool, while empty ones use none of it. In all three cases the slots run out at 512.
    for (const Case& c : {Case{"empty payloads", 0}, Case{"one byte", 1}, Case{"filling the pool exactly", 1024}}) {
        SCOPED_TRACE(c.name);
        sched->reset();
        for (int i = 0; i < 512; ++i) ASSERT_TRUE(addEvent(*sched, Event{i, 1, 0, patterned(i, c.size)})) << i;
        // An empty payload needs no pool space, so it is the slot limit that refuses it.
        EXPECT_FALSE(addEvent(*sched, Event{0, 1, 0, ""}));
        EXPECT_FALSE(addEvent(*sched, Event{-1, 1, 0, "x"}));
        EXPECT_EQ(sched->heapCount, 512);
        // The refusals changed nothing: the 512 events come out intact.
        const auto out = drainAll(*sched);
        ASSERT_EQ(out.size(), 512u);
        for (int i = 0; i < 512; ++i) EXPECT_EQ(out[i].payload, patterned(i, c.size)) << i;
    }
}

TEST_F(SchedulerTest, PayloadPoolLimits) {
    const uint32_t pool = EngineScheduler::kPoolBytes;
    struct Case {
        const char* name;
        std::vector<size_t> queued;  // payload sizes already held
        size_t size;
        bool accepted;
    };
    // Payloads are padded to four bytes. Holding pool - 5 = 524283 bytes takes 524284, which
    // leaves 4: a payload of 5 is refused and one of 4 fits. An empty payload takes nothing, so a
    // full pool still accepts it.
    const Case cases[] = {
        {"exactly the pool into an empty scheduler", {}, pool, true},
        {"one byte more than the pool", {}, pool + size_t{1}, false},
        {"anything once the pool is full", {pool}, 1, false},
        {"an empty payload once the pool is full", {pool}, 0, true},
        {"the rest of the pool", {1000}, pool - 1000, true},
        {"the padding of a held payload counts", {pool - 5}, 5, false},
        {"what the padding leaves", {pool - 5}, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sched->reset();
        std::vector<Event> held;
        for (size_t i = 0; i < c.queued.size(); ++i) {
            held.push_back(Event{static_cast<int64_t>(i), 1, 0, patterned(i, c.queued[i])});
            ASSERT_TRUE(addEvent(*sched, held.back()));
        }
        // Time 100 lies after the queued events, whose times count up from 0, so held is already
        // in drain order.
        const Event extra{100, 1, 0, patterned(99, c.size)};
        EXPECT_EQ(addEvent(*sched, extra), c.accepted);
        if (c.accepted) held.push_back(extra);
        EXPECT_EQ(drainAll(*sched), held);
    }
}

TEST_F(SchedulerTest, CompactionMakesRoomWhenTheWriteOffsetReachesTheEnd) {
    // Eight 64 KiB payloads fill the pool; all but the last leave. A new 64 KiB event does not fit
    // after the write offset, so the survivor is slid down and the new payload follows it.
    const size_t chunk = EngineScheduler::kPoolBytes / 8;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(addEvent(*sched, Event{i, 1, 0, patterned(i, chunk)}));
    for (int i = 0; i < 7; ++i) {
        const int16_t slot = sched->top().slot;
        sched->heapPop();
        sched->freeSlot(slot);
    }
    // poolUsed is the write offset, not the sum of held bytes: seven payloads are gone and it
    // still stands at the end.
    ASSERT_EQ(sched->poolUsed, EngineScheduler::kPoolBytes);

    // The new payload lies behind the survivor in the pool but is due at 3, before 7, so it drains
    // first. After compaction the offset is 2 * 65536 = 131072.
    ASSERT_TRUE(addEvent(*sched, Event{3, 1, 0, patterned(100, chunk)}));
    EXPECT_EQ(sched->poolUsed, 2 * chunk);
    EXPECT_EQ(drainAll(*sched), (std::vector<Event>{{3, 1, 0, patterned(100, chunk)}, {7, 1, 0, patterned(7, chunk)}}));
}

TEST_F(SchedulerTest, RandomTrafficMatchesAModelOfTheQueueAndThePool) {
    // Against a plain model: an event is accepted exactly when fewer than 512 are held and the
    // padded sizes of the held events leave room for it, however fragmented the pool is; every
    // payload survives any number of compactions.
    std::mt19937 rng(42);
    std::map<std::pair<int64_t, int>, Event> model;  // ordered by time, then arrival
    uint64_t heldBytes = 0;
    int arrival = 0;
    for (int step = 0; step < 20000; ++step) {
        // Adds outnumber pops, so the queue fills and refusals occur as well as accepts. A quarter
        // of the payloads may reach 39999 bytes; the average is near 5 KB, so the pool tends to
        // fill at around a hundred events, well before the slots do.
        if (rng() % 100 < 55) {
            const size_t size = rng() % 4 == 0 ? rng() % 40000 : rng() % 300;
            const Event e{static_cast<int64_t>(rng() % 50), 1, static_cast<uint32_t>(arrival), patterned(arrival, size)};
            const uint64_t need = (size + 3) & ~size_t{3};
            const bool fits = model.size() < 512 && heldBytes + need <= EngineScheduler::kPoolBytes;
            ASSERT_EQ(addEvent(*sched, e), fits) << "step " << step;
            if (fits) {
                model.emplace(std::make_pair(e.time, arrival), e);
                heldBytes += need;
            }
            // Counts refused events too, so each label and caller id belongs to one event of the
            // run.
            ++arrival;
        } else if (!model.empty()) {
            const int16_t slot = sched->top().slot;
            sched->heapPop();
            const auto& sl = sched->slots[slot];
            const Event got{sl.time, sl.tag, sl.meta.callerId,
                            std::string(reinterpret_cast<const char*>(sched->payload(slot)), sl.size)};
            ASSERT_EQ(got, model.begin()->second) << "step " << step;
            sched->freeSlot(slot);
            heldBytes -= (got.payload.size() + 3) & ~size_t{3};
            model.erase(model.begin());
        }
        ASSERT_EQ(sched->liveCount, static_cast<int32_t>(model.size()));
    }
}

TEST_F(SchedulerTest, NothingIsAllocatedAfterConstruction) {
    // A weak symbol that nothing defines has a null address, which is how a run without the hooks
    // is recognised.
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "needs the AddressSanitizer allocator";
    // Static, so that repeating the test in one process does not install the hooks again and count
    // allocations twice.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
    ASSERT_TRUE(installed);
    static const std::string chunk = patterned(1, 100000);
    t_allocations = 0;
    t_countAllocations = true;
    // Fill the pool, leave holes, force compactions, pop, flush and reset.
    for (int round = 0; round < 3; ++round) {
        // Calls add directly: addEvent takes an Event, whose string could allocate. Five chunks
        // take 500000 of 524288 bytes. After three leave, the clock event would end at 600000, so
        // the two survivors are compacted first. Later rounds begin with two held, so three of the
        // five adds fit and two are refused; both paths must be free of allocation.
        for (int i = 0; i < 5; ++i) sched->add(i, EngineScheduler::kSynthTag, EngineMeta{0}, chunk.data(), chunk.size());
        for (int i = 0; i < 3; ++i) {
            const int16_t slot = sched->top().slot;
            sched->heapPop();
            sched->freeSlot(slot);
        }
        sched->add(9, EngineScheduler::kClockTag, EngineMeta{0}, chunk.data(), chunk.size());
        sched->removeTag(EngineScheduler::kClockTag);
    }
    sched->reset();
    // Counting stops before the check, since the test framework may allocate.
    t_countAllocations = false;
    EXPECT_EQ(t_allocations, 0);
}

TEST_F(SchedulerTest, WhenTheLastEventLeavesTheNextPayloadStartsAtOffsetZero) {
    ASSERT_TRUE(addEvent(*sched, Event{1, 1, 0, "first"}));
    ASSERT_TRUE(addEvent(*sched, Event{2, 1, 0, "second"}));
    drainAll(*sched);
    ASSERT_TRUE(addEvent(*sched, Event{3, 1, 0, "third"}));
    // Freeing the last event put the write offset back to 0 without a reset. "third" has 5 bytes,
    // which pad to 8.
    EXPECT_EQ(sched->slots[sched->top().slot].offset, 0u);
    EXPECT_EQ(sched->poolUsed, 8u);
}

// The counts a stream connection's end looks at from another thread: every way an event leaves
// (run, flushed with its family, a reset) takes it off its caller's count; caller 0 is never
// counted, and callers 1,024 apart share a count.
TEST_F(SchedulerTest, EachCallerIsKnownToHoldEventsUntilTheLastOfThemLeaves) {
    EngineSchedulerType& s = *sched;
    const uint32_t flushed = EngineScheduler::tagForName("flushed");
    ASSERT_TRUE(addEvent(s, Event{1, EngineScheduler::kSynthTag, 7, "a"}));
    ASSERT_TRUE(addEvent(s, Event{2, EngineScheduler::kSynthTag, 7, "b"}));
    ASSERT_TRUE(addEvent(s, Event{3, flushed, 9, "c"}));
    ASSERT_TRUE(addEvent(s, Event{4, EngineScheduler::kClockTag, 0, "tick"}));
    EXPECT_TRUE(s.holdsEventsOf(7));
    // Ids that lie kCallerSlots apart share one count, so a yes can belong to another caller. For
    // a caller other than 0, a no means that none of its events wait.
    EXPECT_TRUE(s.holdsEventsOf(7 + EngineSchedulerType::kCallerSlots)) << "shares the count of 7";
    EXPECT_TRUE(s.holdsEventsOf(9));
    EXPECT_FALSE(s.holdsEventsOf(0));
    EXPECT_FALSE(s.holdsEventsOf(8));

    const int16_t first = s.top().slot;
    s.heapPop();
    s.freeSlot(first);
    // The second free must change nothing: were it counted, caller 7 would drop from 2 events to 0
    // while "b" still waits.
    s.freeSlot(first);
    EXPECT_TRUE(s.holdsEventsOf(7)) << "one of its two events still waits";
    EXPECT_EQ(s.removeTag(flushed), 1);
    EXPECT_FALSE(s.holdsEventsOf(9));
    drainAll(s);
    EXPECT_FALSE(s.holdsEventsOf(7));

    ASSERT_TRUE(addEvent(s, Event{5, EngineScheduler::kSynthTag, 7, "d"}));
    s.reset();
    EXPECT_FALSE(s.holdsEventsOf(7));
}

TEST_F(SchedulerTest, FreeingASlotTwiceReturnsItOnce) {
    ASSERT_TRUE(addEvent(*sched, Event{1, 1, 0, "a"}));
    const int16_t slot = sched->top().slot;
    sched->heapPop();
    sched->freeSlot(slot);
    sched->freeSlot(slot);
    EXPECT_EQ(sched->liveCount, 0);
    // A slot listed twice in the free list would be handed out twice and the 512th add would
    // overwrite a held event.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(addEvent(*sched, Event{i, 1, 0, patterned(i, 4)}));
    const auto out = drainAll(*sched);
    ASSERT_EQ(out.size(), 512u);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(out[i].payload, patterned(i, 4));
}

class SchedulerFlushTest : public SchedulerTest {
protected:
    // Interleaved families at interleaved times.
    std::vector<Event> queued() const {
        std::vector<Event> events;
        const uint32_t tags[] = {EngineScheduler::kDefaultTag, EngineScheduler::kSynthTag, EngineScheduler::kClockTag};
        // Times run 0, 7, 3, 10, 6 and so on while the tags take turns, so each family has 10
        // events spread over the times.
        for (int i = 0; i < 30; ++i) events.push_back(Event{(i * 7) % 11, tags[i % 3], static_cast<uint32_t>(i), patterned(i, 10)});
        return events;
    }
    static std::vector<Event> inOrderWithout(std::vector<Event> events, uint32_t tag) {
        std::erase_if(events, [tag](const Event& e) { return e.tag == tag; });
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
        return events;
    }
};

TEST_F(SchedulerFlushTest, RemovingOneFamilyKeepsTheOthersInOrder) {
    for (uint32_t tag : {EngineScheduler::kDefaultTag, EngineScheduler::kSynthTag, EngineScheduler::kClockTag}) {
        sched->reset();
        for (const Event& e : queued()) ASSERT_TRUE(addEvent(*sched, e));
        EXPECT_EQ(sched->removeTag(tag), 10);
        EXPECT_EQ(sched->liveCount, 20);
        EXPECT_EQ(drainAll(*sched), inOrderWithout(queued(), tag));
    }
    EXPECT_EQ(sched->removeTag(EngineScheduler::kSynthTag), 0);
}

TEST_F(SchedulerFlushTest, AFlushDuringDispatchDoesNotRequeueTheEventInFlight) {
    // The block loop pops an event and frees it only after dispatching it. If that event is a
    // "/sched/flush" of another family, the rebuilt heap must not contain it again.
    for (const Event& e : queued()) ASSERT_TRUE(addEvent(*sched, e));
    // Events 0, 11 and 22 share time 0; event 0 arrived first, so the default family is in flight
    // and the synth flush leaves it alone. Its payload can be rebuilt from the caller id, which
    // queued() also uses as the label.
    const int16_t inFlight = sched->top().slot;
    const Event first{sched->slots[inFlight].time, sched->slots[inFlight].tag, sched->slots[inFlight].meta.callerId,
                      patterned(sched->slots[inFlight].meta.callerId, 10)};
    sched->heapPop();
    ASSERT_NE(first.tag, EngineScheduler::kSynthTag);
    EXPECT_EQ(sched->removeTag(EngineScheduler::kSynthTag), 10);
    sched->freeSlot(inFlight);

    auto expected = inOrderWithout(queued(), EngineScheduler::kSynthTag);
    ASSERT_EQ(expected.front(), first);
    // The event in flight had left the heap before the flush, so finding it in the drain would
    // mean a second dispatch.
    expected.erase(expected.begin());
    EXPECT_EQ(drainAll(*sched), expected);
}

TEST_F(SchedulerFlushTest, AFlushOfTheFamilyInFlightFreesItOnce) {
    for (const Event& e : queued()) ASSERT_TRUE(addEvent(*sched, e));
    const int16_t inFlight = sched->top().slot;
    const uint32_t tag = sched->slots[inFlight].tag;
    sched->heapPop();
    // The 10 include the event in flight: it has left the heap, but its slot is still held and
    // carries the tag.
    EXPECT_EQ(sched->removeTag(tag), 10);
    sched->freeSlot(inFlight);  // the block loop's own free after dispatch
    // 20, not 19: the late free finds the slot already given up and changes no count.
    EXPECT_EQ(sched->liveCount, 20);
    EXPECT_EQ(drainAll(*sched), inOrderWithout(queued(), tag));
}

TEST(SchedulerFlushMessage, NamesTheFamilyByItsFirstStringArgument) {
    using osc_test::message;
    struct Case {
        const char* name;
        osc_test::Bytes packet;
        bool ok;
        uint32_t tag;
    };
    auto cut = [](osc_test::Bytes b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    // Strings are padded to four bytes, so "synthesis" takes 12 and cutting 4 leaves "synthesi"
    // with no terminator, while cutting 8 removes "synth" entirely. With an integer first, the
    // later string is not searched for and the default family is named.
    const Case cases[] = {
        {"no argument", message("/sched/flush"), true, EngineScheduler::kDefaultTag},
        {"no type tags at all", osc_test::untypedMessage("/sched/flush"), true, EngineScheduler::kDefaultTag},
        {"synth", message("/sched/flush", {"synth"}), true, EngineScheduler::kSynthTag},
        {"clock", message("/sched/flush", {"clock"}), true, EngineScheduler::kClockTag},
        {"any other name", message("/sched/flush", {"mine"}), true, EngineScheduler::tagForName("mine")},
        {"empty string", message("/sched/flush", {""}), true, EngineScheduler::kDefaultTag},
        {"integer first", message("/sched/flush", {7, "synth"}), true, EngineScheduler::kDefaultTag},
        {"string cut before its terminator", cut(message("/sched/flush", {"synthesis"}), 4), false, 0},
        {"string missing", cut(message("/sched/flush", {"synth"}), 8), false, 0},
        {"type tags without a comma", osc_test::untypedMessage("/sched/flush", {0x73000000}), false, 0},
        {"address cut before its terminator", osc_test::Bytes{'/', 's', 'c', 'h'}, false, 0},
        {"empty packet", osc_test::Bytes{}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t tag = 0;
        ASSERT_EQ(al_parse_sched_flush(c.packet.data(), c.packet.size(), &tag), c.ok);
        if (c.ok) {
            EXPECT_EQ(tag, c.tag);
        }
    }
}

TEST(SchedulerFlushMessage, FlushesTheProcessScheduler) {
    EngineSchedulerType& s = *get_scheduler();
    s.reset();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(s.add(i, i % 2 ? EngineScheduler::kClockTag : EngineScheduler::kDefaultTag, EngineMeta{0}, "x", 1));
    }
    const auto clock = osc_test::message("/sched/flush", {"clock"});
    EXPECT_EQ(al_sched_flush(clock.data(), clock.size()), 2);
    const auto broken = osc_test::Bytes{'/', 's'};
    // -1 marks an unreadable packet and cannot be mistaken for a number of removed events; the
    // queue is left as it was.
    EXPECT_EQ(al_sched_flush(broken.data(), broken.size()), -1);
    EXPECT_EQ(s.liveCount, 2);
    // Without a name the flush takes the default family, not every event; the queue ends empty
    // because the clock events left earlier.
    const auto all = osc_test::message("/sched/flush");
    EXPECT_EQ(al_sched_flush(all.data(), all.size()), 2);
    EXPECT_TRUE(s.empty());
    s.reset();
}

TEST(SchedulerTime, SecondsToNtp) {
    struct Case {
        double seconds;
        uint64_t ntp;
    };
    // The upper 32 bits hold whole seconds and the lower 32 the fraction in units of 2^-32 s: 0.25
    // s is 2^30, 0x40000000. Values that are not finite need an answer of their own, here 0, since
    // converting them to an integer is undefined in C++.
    const Case cases[] = {
        {0.0, 0},
        {1.5, 0x1'80000000},
        {0.25, 0x40000000},
        {3'900'000'000.75, (uint64_t{3'900'000'000} << 32) | 0xC0000000},
        {4294967296.0 + 2.5, 0x2'80000000},  // whole seconds wrap with the NTP era
        {-1.5, 0xFFFFFFFF'80000000},          // the same arithmetic modulo 2^32
        {1e300, 0},                           // far beyond the era: multiples of 2^32 wrap to 0
        {std::nan(""), 0},
        {HUGE_VAL, 0},
        {-HUGE_VAL, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EngineScheduler::ntpFromSeconds(c.seconds), c.ntp) << c.seconds;
    }
}

TEST(ScheduleMessage, RecognisesATimeAndABlob) {
    using osc_test::Blob;
    using osc_test::message;
    const osc_test::Bytes inner = message("/s_new", {"beep", -1});
    const Blob blob{inner};
    // ok says that the packet has the form of a schedule; refusal is the reason its sender gets.
    // One does not follow from the other: a carried /schedule is ok with a refusal, and another
    // address is not ok with none.
    struct Case {
        const char* name;
        osc_test::Bytes packet;
        bool ok;
        uint64_t time;
        // How the refusal its sender is told begins; empty: none.
        std::string refusal = {};
    };
    auto withByte = [](osc_test::Bytes b, size_t at, char value) {
        b[at] = value;
        return b;
    };
    auto cut = [](osc_test::Bytes b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    // Layout of h: address with padding in bytes 0-11, type tags in 12-15, the time in 16-23, the
    // blob's big-endian length in 24-27, then its data. Byte 27 is therefore the low byte of the
    // length, which one case raises by one, and keeping 12 bytes leaves the address alone.
    const auto h = message("/schedule", {static_cast<long long>(0x0000'0010'8000'0000), blob});
    const auto d = message("/schedule", {2.5, blob});
    const auto f = message("/schedule", {0.75f, blob});
    const std::string shorter = "message shorter than its type tags";
    const Case cases[] = {
        {"NTP time", h, true, 0x10'80000000},
        {"OSC time tag", message("/schedule", {osc_test::TimeTag{0x10'80000000}, blob}), true, 0x10'80000000},
        {"double seconds", d, true, 0x2'80000000},
        {"float seconds", f, true, 0xC0000000},
        {"bytes 10 and 11 are not looked at", withByte(withByte(h, 10, 'x'), 11, 'y'), true, 0x10'80000000},
        // Its type tags take 8 bytes: the time lies after them, not at byte 16.
        {"an argument after the blob", message("/schedule", {static_cast<long long>(0x0000'0010'8000'0000), blob, 5}),
         true, 0x10'80000000},
        {"float seconds and two arguments after the blob", message("/schedule", {0.75f, blob, 5, "x"}), true,
         0xC0000000},
        {"integer time", message("/schedule", {5, blob}), false, 0, "argument 1 is 'i', not a time: "},
        {"blob first", message("/schedule", {blob, 2.5}), false, 0, "argument 1 is 'b', not a time: "},
        {"blob length past the end", cut(h, 4), false, 0x10'80000000, shorter},
        {"blob length one past the end", withByte(h, 27, static_cast<char>(h[27] + 1)), false, 0x10'80000000, shorter},
        {"second argument not a blob", message("/schedule", {2.5, 3}), false, 0x2'80000000,
         "argument 2 is 'i', not a blob: "},
        {"time but no blob", message("/schedule", {static_cast<long long>(7)}), false, 7, "no packet after the time: "},
        {"no arguments", message("/schedule"), false, 0, "no arguments: "},
        {"no type tags", osc_test::Bytes(h.begin(), h.begin() + 12), false, 0, "no type tags: "},
        {"a blob too short for a packet", message("/schedule", {2.5, Blob{osc_test::Bytes{'/', 0}}}), true,
         0x2'80000000, "a blob of 2 bytes holds no packet: "},
        {"a /schedule carried", message("/schedule", {2.5, Blob{h}}), true, 0x2'80000000, kScheduleRunsOnlyAlone},
        {"other address", message("/schedulf", {2.5, blob}), false, 0},
        {"a longer address", message("/scheduled", {2.5, blob}), false, 0},
        {"shorter than 20 bytes", osc_test::Bytes(h.begin(), h.begin() + 19), false, 0, shorter},
        {"double cut at 20 bytes", osc_test::Bytes(d.begin(), d.begin() + 20), false, 0, shorter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlScheduleParse r = al_parse_schedule(c.packet.data(), c.packet.size());
        EXPECT_EQ(r.ok, c.ok);
        // time is checked on refusals as well: once the time argument was read it is reported,
        // even if the blob after it is bad.
        EXPECT_EQ(r.time, c.time);
        // The text after the expected beginning is left open. An empty expectation compares equal
        // to anything here, so the next check has to show that no refusal was given.
        EXPECT_EQ(std::string(r.refusal).substr(0, c.refusal.size()), c.refusal);
        EXPECT_EQ(r.refusal[0] == '\0', c.refusal.empty()) << r.refusal;
        if (c.ok && c.refusal.empty()) {
            ASSERT_EQ(r.payloadSize, inner.size());
            EXPECT_EQ(0, std::memcmp(r.payload, inner.data(), inner.size()));
        }
    }
}

TEST(ScheduleMessage, AnEmptyBlobAtTheVeryEndIsReadAndRefused) {
    // An empty blob is a length word of 0 and no data, so the packet ends right after that word,
    // at byte 28; reading it must not need a byte beyond.
    const auto packet = osc_test::message("/schedule", {static_cast<long long>(9), osc_test::Blob{}});
    const AlScheduleParse r = al_parse_schedule(packet.data(), packet.size());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.payloadSize, 0u);
    EXPECT_EQ(std::string(r.refusal).substr(0, 35), "a blob of 0 bytes holds no packet: ");
}

class DeferScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Words instead of bytes give the block 4-byte alignment, and zero filling starts its
        // counters at 0 for each test.
        storage.assign(kStorageBlockSize / 4, 0);
        StorageBlock_Bind(reinterpret_cast<uint8_t*>(storage.data()));
        g_scheduler.reset();
    }
    void TearDown() override {
        g_scheduler.reset();
        // The block must be unbound while storage still exists; the vector is freed with the
        // fixture, after TearDown.
        StorageBlock_Unbind();
    }
    std::vector<uint32_t> storage;
};

TEST_F(DeferScheduleTest, RefusalsCountInTheSchedulerAndTheMetrics) {
    const uint32_t dropsBefore = g_scheduler.dropCount;
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(al_defer_schedule(EngineScheduler::kClockTag, 0, "tick", 4, 1.0 + i));
    // 0.5 is earlier than each queued time, yet a full queue refuses it rather than dropping a
    // later event.
    EXPECT_FALSE(al_defer_schedule(EngineScheduler::kClockTag, 0, "tick", 4, 0.5));
    g_scheduler.reset();
    // The reset above empties the slots, so this refusal comes from the size: 524289 bytes, one
    // over the pool. dropCount survives the reset and belongs to the process, so it is compared as
    // a difference, while the metrics start from zero with the block.
    std::string big(EngineScheduler::kPoolBytes + 1, 'x');
    EXPECT_FALSE(al_defer_schedule(EngineScheduler::kClockTag, 0, big.data(), static_cast<uint32_t>(big.size()), 1.0));
    EXPECT_EQ(g_scheduler.dropCount, dropsBefore + 2);
    EXPECT_EQ(metrics->schedulerDropped, 2u);
    EXPECT_EQ(metrics->schedulerDepth, 0u);
}

TEST_F(DeferScheduleTest, InsertsAtTheNtpTimeOfTheSecondsGiven) {
    ASSERT_TRUE(al_defer_schedule(EngineScheduler::kClockTag, 77, "tick", 4, 2.5));
    const auto& slot = g_scheduler.slots[g_scheduler.top().slot];
    // 2.5 s is 2 whole seconds in the upper half and half of 2^32, 0x80000000, in the lower.
    EXPECT_EQ(slot.time, int64_t{0x2'80000000});
    EXPECT_EQ(slot.tag, EngineScheduler::kClockTag);
    EXPECT_EQ(slot.meta.callerId, 77u);
    EXPECT_EQ(metrics->schedulerDropped, 0u);
}

}  // namespace
