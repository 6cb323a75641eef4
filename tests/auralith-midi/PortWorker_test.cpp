// The MIDI bridge's worker on its own: jobs in the order asked, a job that does not return (a
// call into a MIDI system that does not answer) told at its deadline while the ones behind it are
// dropped, and a caller that never waits for it.
#include "auralith-midi/PortWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using auralith_midi::PortWorker;
using namespace std::chrono_literals;

// What the jobs did, in order, and a job that holds the worker until it is let go.
struct Trace {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  bool holding = false;
  bool letGo = false;

  void add(const std::string& event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
    changed.notify_all();
  }
  std::function<void()> adder(std::string event) {
    return [this, event] { add(event); };
  }
  // A job that says it has begun and returns only once let go.
  std::function<void()> holder(std::string event) {
    return [this, event] {
      std::unique_lock lock(mutex);
      holding = true;
      events.push_back(event);
      changed.notify_all();
      changed.wait(lock, [&] { return letGo; });
      holding = false;
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      letGo = true;
    }
    changed.notify_all();
  }
  // Waits (a bound for a loaded machine, not a pace) until `event` has happened.
  bool waitFor(const std::string& event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool held() {
    std::lock_guard lock(mutex);
    return holding;
  }
};

PortWorker::Job job(std::function<void()> run) { return PortWorker::Job{std::move(run), {}, std::nullopt, false}; }

TEST(PortWorker, JobsRunInTheOrderAskedAndACallerRunsHereOnlyWhileNoneIsQueuedOrRunning) {
  PortWorker worker;
  Trace trace;
  std::thread::id ranOn;
  EXPECT_TRUE(worker.runHereOrPost([&] { ranOn = std::this_thread::get_id(); trace.add("here"); }, job(trace.adder("never"))));
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  worker.post(job(trace.holder("held")));
  ASSERT_TRUE(trace.waitFor("held"));
  // Behind the job that holds the worker: queued, and run after it, in order.
  EXPECT_FALSE(worker.runHereOrPost(trace.adder("not here"), job(trace.adder("queued send"))));
  worker.post(job(trace.adder("after")));
  EXPECT_FALSE(worker.runHereOrPost(trace.adder("not here"), job(trace.adder("queued reply"))));
  trace.release();
  ASSERT_TRUE(worker.waitUntilIdle(10s));
  EXPECT_EQ(trace.all(), (std::vector<std::string>{"here", "held", "queued send", "after", "queued reply"}));
}

TEST(PortWorker, AJobPastItsDeadlineIsToldWhileItRunsAndTheOnesBehindItAreDroppedUnrun) {
  PortWorker worker;
  Trace trace;
  const auto soon = PortWorker::Clock::now() + 50ms;
  const auto told = [&](const std::string& name) {
    return [&trace, name](bool started) { trace.add(name + (started ? " told running" : " told dropped")); };
  };
  worker.post(PortWorker::Job{trace.holder("stuck"), told("stuck"), soon, false});
  worker.post(PortWorker::Job{trace.adder("behind ran"), told("behind"), soon, false});
  worker.runHereOrPost(trace.adder("not here"), PortWorker::Job{trace.adder("reply ran"), told("reply"), soon, false});
  worker.post(job(trace.adder("patient ran")));  // no deadline: waits however long

  // Told while the stuck job still waits: its caller hears without waiting for it.
  ASSERT_TRUE(trace.waitFor("stuck told running"));
  ASSERT_TRUE(trace.waitFor("behind told dropped"));
  ASSERT_TRUE(trace.waitFor("reply told dropped"));
  EXPECT_TRUE(trace.held());
  trace.release();
  ASSERT_TRUE(worker.waitUntilIdle(10s));
  const auto events = trace.all();
  EXPECT_EQ(std::count(events.begin(), events.end(), "stuck told running"), 1);
  EXPECT_EQ(std::find(events.begin(), events.end(), "behind ran"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "reply ran"), events.end());
  EXPECT_EQ(events.back(), "patient ran");
}

TEST(PortWorker, AReScanWaitingForItsTurnStandsForTheNextAndStopDropsWhatIsQueued) {
  Trace trace;
  {
    PortWorker worker;
    worker.post(job(trace.holder("held")));
    ASSERT_TRUE(trace.waitFor("held"));
    worker.post(PortWorker::Job{trace.adder("rescan"), {}, std::nullopt, true});
    worker.post(PortWorker::Job{trace.adder("rescan"), {}, std::nullopt, true});
    worker.post(job(trace.adder("enable")));
    trace.release();
    ASSERT_TRUE(worker.waitUntilIdle(10s));
    EXPECT_EQ(trace.all(), (std::vector<std::string>{"held", "rescan", "enable"}));
  }
  trace.events.clear();
  trace.letGo = false;
  PortWorker worker;
  worker.post(job(trace.holder("held")));
  ASSERT_TRUE(trace.waitFor("held"));
  worker.post(PortWorker::Job{trace.adder("queued ran"), [&](bool) { trace.add("queued told"); },
                              PortWorker::Clock::now() + 1h, false});
  std::thread stopping([&] { worker.stop(); });
  // Let go only once the stop has begun (what is posted from then on is refused): the job
  // queued before must not get its turn.
  while (worker.post(job(trace.adder("queued ran")))) std::this_thread::yield();
  trace.release();
  stopping.join();
  EXPECT_EQ(trace.all(), (std::vector<std::string>{"held"}));
}

}  // namespace
