// Who waits for whom when a JACK server goes: no client may be opened in the process until every
// holder of a client of the gone server has let go and the server's last notices are in, since
// libjack frees every client left at the next opening. No server is needed for these.
#include "auralith-midi/JackClients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace jack_clients = auralith_midi::device::jack_clients;

class JackClients : public ::testing::Test {
 protected:
  // The registry is the process's: a loss told here must not hold back the next test's openings.
  void TearDown() override {
    const auto until = Clock::now() + 2 * jack_clients::kLastNoticesDelivered;
    while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(jack_clients::mayOpen());
  }
};

TEST_F(JackClients, AGoneServerHoldsOpeningsBackUntilEveryHolderLetGoAndItsLastNoticesAreIn) {
  EXPECT_TRUE(jack_clients::mayOpen());
  jack_clients::Hold device;
  jack_clients::Hold midi;
  EXPECT_TRUE(jack_clients::mayOpen()) << "holds of a running server hold nothing back";

  const auto lost = Clock::now();
  midi.serverGone();
  EXPECT_TRUE(device.lost()) << "libjack frees the clients of the process together: every holder is told";
  EXPECT_TRUE(midi.lost());
  jack_clients::Hold later;
  EXPECT_FALSE(later.lost()) << "a client opened after the loss is on another server";
  EXPECT_FALSE(jack_clients::mayOpen());

  midi.release();
  EXPECT_FALSE(jack_clients::mayOpen()) << "the device still holds its client";
  device.release();
  while (!jack_clients::mayOpen()) std::this_thread::sleep_for(5ms);
  EXPECT_GE(Clock::now() - lost, jack_clients::kLastNoticesDelivered) << "the server's last notices come first";
}

// The holder that cannot close its client (a JUCE device) frees it with the rest of the gone
// server's clients, once the others have let go, or after its time-out all the same.
TEST_F(JackClients, ASweepWaitsForTheOtherHoldersUpToItsTimeOut) {
  jack_clients::Hold device;
  jack_clients::Hold midi;
  device.serverGone();

  std::thread letGo([&] {
    std::this_thread::sleep_for(2 * jack_clients::kLastNoticesDelivered);
    midi.release();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(jack_clients::sweep(device, 10s));
  EXPECT_GE(Clock::now() - start, 2 * jack_clients::kLastNoticesDelivered);
  letGo.join();

  jack_clients::Hold stuck;
  jack_clients::Hold other;
  other.serverGone();
  EXPECT_FALSE(jack_clients::sweep(other, 100ms)) << "a holder that never lets go";
  stuck.release();
  other.release();
  device.release();
}

// An answer of libjack's held back until the test lets it go.
struct HeldAnswer {
  std::mutex mutex;
  std::condition_variable released;
  bool held = true;

  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void wait() {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return !held; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    released.notify_all();
  }
};

// A libjack whose lock a killed JACK program left held: an opening does not return until the
// test lets it. A real client is never made; the pointer only has to come back to `close`.
struct StuckLibrary {
  static inline HeldAnswer answer;
  static inline std::atomic<int> openings{0};
  static inline std::atomic<jack_client_t*> closed{nullptr};
  static inline char client = 0;

  static jack_client_t* open(const char*, jack_options_t, jack_status_t*, ...) {
    ++openings;
    answer.wait();
    return reinterpret_cast<jack_client_t*>(&client);
  }
  static int close(jack_client_t* c) {
    closed.store(c);
    return 0;
  }
};

TEST_F(JackClients, AnOpeningLibjackNeverAnswersIsGivenUpAndNoOtherIsStartedUntilItReturns) {
  jack_clients::useLibraryForTesting({&StuckLibrary::open, &StuckLibrary::close, 200ms});

  const auto start = Clock::now();
  EXPECT_EQ(jack_clients::open("auralith"), nullptr);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 5s) << "the caller waits the answer time-out, not for good";
  EXPECT_FALSE(jack_clients::mayOpen()) << "the audio devices are not listed through a stuck libjack";
  EXPECT_FALSE(jack_clients::libraryAnswers());
  EXPECT_EQ(jack_clients::open("auralith"), nullptr);
  EXPECT_EQ(StuckLibrary::openings.load(), 1) << "no second thread is left waiting on the same lock";

  StuckLibrary::answer.release();
  const auto until = Clock::now() + 5s;
  while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(jack_clients::mayOpen()) << "an opening that returns at last frees the rest";
  EXPECT_EQ(StuckLibrary::closed.load(), reinterpret_cast<jack_client_t*>(&StuckLibrary::client))
      << "the client nobody waits for any more is closed, not leaked on the server";

  EXPECT_EQ(jack_clients::open("auralith"), reinterpret_cast<jack_client_t*>(&StuckLibrary::client))
      << "a libjack that answers again opens clients";
  jack_clients::useLibraryForTesting({&jack_client_open, &jack_client_close, jack_clients::kOpenAnswerTimeout});
}

// A machine too busy to run a thread for over a second after it was made: libjack gives a thread
// it starts about a second to begin, then takes the start for failed and frees what it handed the
// thread, which crashed inside libjack as it ran at last. Every thread libjack starts here begins
// 1.5 s late, on a real libjack with no server (the opening starts its library's message thread
// all the same): the opening waits for them, and each has run and ended by the time it returns.
struct LateStarts {
  struct Start {
    void* (*function)(void*);
    void* argument;
  };
  struct CountsTheEnd {
    ~CountsTheEnd() { ++ended; }
  };
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> ended{0};

  [[gnu::noinline]] static void waitBeforeBeginning() {
    // libjack ends its threads with pthread_exit, which runs this too.
    thread_local CountsTheEnd countsTheEnd;
    std::this_thread::sleep_for(1500ms);
  }
  // Nothing on its stack: pthread_exit unwinds through it without returning.
  static void* late(void* arg) {
    void* (*const function)(void*) = static_cast<Start*>(arg)->function;
    void* const argument = static_cast<Start*>(arg)->argument;
    delete static_cast<Start*>(arg);
    waitBeforeBeginning();
    return function(argument);
  }
  static int start(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*), void* argument) {
    const int error = pthread_create(thread, attributes, &late, new Start{function, argument});
    if (error == 0) ++made;
    return error;
  }
};

TEST_F(JackClients, AThreadLibjackStartsThatBeginsLateIsWaitedForAndNotFreedUnderIt) {
  const std::string server = "al-test-none-" + std::to_string(getpid());
  setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
  jack_clients::useLibraryForTesting({&jack_client_open, &jack_client_close, 30s, &LateStarts::start});
  EXPECT_EQ(jack_clients::open("auralith"), nullptr) << "no server runs under that name";
  EXPECT_GE(LateStarts::made.load(), 1) << "libjack started no thread through the registry";
  // Bounded for a failure to show as one: with the fix they have ended before the opening returned.
  const auto until = Clock::now() + 10s;
  while (LateStarts::ended.load() < LateStarts::made.load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(LateStarts::ended.load(), LateStarts::made.load()) << "a thread libjack started is still running";
  jack_clients::useLibraryForTesting({&jack_client_open, &jack_client_close, jack_clients::kOpenAnswerTimeout});
  unsetenv("JACK_DEFAULT_SERVER");
}

// A libjack whose server is there but refuses every client (as a running server does while
// one of its clients is broken), or whose server is not there at all. `gaveUp`: libjack takes the
// refusal for its server's shutdown, and says so during the opening (its word that the refused
// client gave up its server, on a thread of that opening). `late`: the answer waits for release().
struct RefusingLibrary {
  static inline jack_status_t answer = static_cast<jack_status_t>(JackFailure | JackServerError);
  static inline bool gaveUp = false;
  static inline bool late = false;
  static inline HeldAnswer lateAnswer;
  static jack_client_t* open(const char*, jack_options_t, jack_status_t* status, ...) {
    if (late) lateAnswer.wait();
    *status = answer;
    if (gaveUp) jack_clients::clientGaveUpItsServer();
    return nullptr;
  }
  static int close(jack_client_t*) { return 0; }
};

// libjack takes a refused opening for a shutdown of the process's clients where the refused
// client heard its notice channel close, and says so; then, as for a client the server dropped,
// it frees them all at the next opening: every holder is told, and nothing opens until all have
// let go. A refusal libjack says nothing of (the server refused the client before it opened a
// notice channel to it, or libjack ended the client's notice thread first) loses nothing: an
// audio device playing on that server plays on. JUCE's openings, which cannot tell a refusal
// from no server, count one all the same. A server that is not there drops nobody.
TEST_F(JackClients, ARefusedOpeningLosesEveryClientOfTheProcessOnlyWhereLibjackSaysSoAndADroppedClientDoes) {
  jack_clients::useLibraryForTesting({&RefusingLibrary::open, &RefusingLibrary::close, 200ms});
  const jack_status_t noServer = static_cast<jack_status_t>(JackFailure | JackServerFailed);
  const jack_status_t refused = static_cast<jack_status_t>(JackFailure | JackServerError);
  const struct {
    const char* what;
    jack_status_t answer;
    bool gaveUp;
    bool late;  // after the opener stopped waiting
    bool lost;
  } cases[] = {
      {"no server", noServer, false, false, false},
      {"refused, libjack saying nothing", refused, false, false, false},
      {"refused after the opener stopped waiting, libjack saying nothing", refused, false, true, false},
      {"refused, libjack taking it for the server's shutdown", refused, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RefusingLibrary::answer = c.answer;
    RefusingLibrary::gaveUp = c.gaveUp;
    RefusingLibrary::late = c.late;
    RefusingLibrary::lateAnswer.hold();
    std::atomic<int> deviceTold{0};
    jack_clients::Hold device([&] { ++deviceTold; });
    jack_clients::Hold midi;
    EXPECT_EQ(jack_clients::open("auralith"), nullptr);
    if (c.late) {
      EXPECT_FALSE(jack_clients::mayOpen()) << "the opening libjack has not answered is left to itself";
      RefusingLibrary::lateAnswer.release();
      // Clients may be opened again once the late answer is in, unless it lost them.
      const auto until = Clock::now() + 5s;
      while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(device.lost(), c.lost);
    EXPECT_EQ(midi.lost(), c.lost);
    EXPECT_EQ(deviceTold.load(), c.lost ? 1 : 0) << "the holder hears of a loss once";
    EXPECT_EQ(jack_clients::mayOpen(), !c.lost);
    if (c.lost) {
      jack_clients::OpeningTurn turn;
      EXPECT_FALSE(turn.allowed()) << "JUCE's driver opens nothing either";
    }
    midi.release();
    device.release();
    const auto until = Clock::now() + 5s;
    while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(jack_clients::mayOpen());
  }
  RefusingLibrary::gaveUp = false;
  RefusingLibrary::late = false;

  // An opening of JUCE's that the server refused.
  {
    jack_clients::Hold device;
    {
      jack_clients::OpeningTurn turn;
      ASSERT_TRUE(turn.allowed());
      turn.refused();
    }
    EXPECT_TRUE(device.lost());
    device.release();
  }

  // A client the server drops while it runs: its shutdown notice loses the others the same way.
  const auto dropped = Clock::now() + 5s;
  while (!jack_clients::mayOpen() && Clock::now() < dropped) std::this_thread::sleep_for(5ms);
  std::atomic<int> told{0};
  jack_clients::Hold audio([&] { ++told; });
  jack_clients::Hold watch;
  watch.serverGone();
  EXPECT_TRUE(audio.lost());
  EXPECT_EQ(told.load(), 1);
  watch.serverGone();
  EXPECT_EQ(told.load(), 1) << "one loss is told once";
  audio.release();
  watch.release();

  // Without a client to lose, a refused opening changes nothing.
  const auto settled = Clock::now() + 5s;
  while (!jack_clients::mayOpen() && Clock::now() < settled) std::this_thread::sleep_for(5ms);
  RefusingLibrary::answer = refused;
  EXPECT_EQ(jack_clients::open("auralith"), nullptr);
  EXPECT_TRUE(jack_clients::mayOpen());
  jack_clients::useLibraryForTesting({&jack_client_open, &jack_client_close, jack_clients::kOpenAnswerTimeout});
}

// A client hears that its server has gone on a thread of its own, and libjack takes the server
// for gone from then on: an opening elsewhere in the process before the other clients' holders
// are told frees every client, and says so through libjack's error function. Every holder is
// then told, and closing its client only lets go: libjack has freed it, and touching it would
// crash (here a client made of bytes that libjack cannot read).
TEST_F(JackClients, ClientsLibjackFreedAtAnOpeningAreLostAndNotClosedAgain) {
  std::atomic<int> deviceTold{0};
  jack_clients::Hold device([&] { ++deviceTold; });
  jack_clients::Hold midi;

  jack_clients::libraryFreesItsClients();
  EXPECT_TRUE(midi.lost());
  EXPECT_TRUE(device.lost());
  EXPECT_EQ(deviceTold.load(), 1);
  EXPECT_FALSE(jack_clients::mayOpen()) << "nothing opens until every holder has let go";

  alignas(64) static unsigned char freedClient[4096];
  std::memset(freedClient, 0xff, sizeof freedClient);
  midi.close(reinterpret_cast<jack_client_t*>(freedClient));
  device.release();
  const auto until = Clock::now() + 2 * jack_clients::kLastNoticesDelivered;
  while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(jack_clients::mayOpen());

  jack_clients::Hold later;
  EXPECT_FALSE(later.lost()) << "a client opened after is not one libjack freed";
}

// A client's notice channel fails on the client's own thread, just before libjack takes its server
// for gone for the whole process; from then on any opening frees every client. An opening that
// began before (JUCE making a device it is about to open) ends first, with the server still taken
// for running, and only then is every holder told, so that no opening starts after. The opening
// that started the failing client's thread (a client refused as it opens) is not waited for.
TEST_F(JackClients, AClientThatGivesUpItsServerLetsTheOpeningUnderWayEndBeforeAnythingIsLost) {
  jack_clients::Hold device;
  jack_clients::Hold midi;
  std::atomic<bool> turnTaken{false};
  std::atomic<bool> turnEnded{false};
  std::thread opening([&] {
    jack_clients::OpeningTurn turn;
    EXPECT_TRUE(turn.allowed());
    turnTaken.store(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(device.lost()) << "told while an opening that began before still runs";
    turnEnded.store(true);
  });
  while (!turnTaken.load()) std::this_thread::sleep_for(1ms);
  jack_clients::clientGaveUpItsServer();
  EXPECT_TRUE(turnEnded.load()) << "the opening under way was not let end first";
  EXPECT_TRUE(device.lost());
  EXPECT_TRUE(midi.lost());
  {
    jack_clients::OpeningTurn turn;
    EXPECT_FALSE(turn.allowed()) << "an opening after it would free the holders' clients";
  }
  opening.join();
  device.release();
  midi.release();
  const auto until = Clock::now() + 2 * jack_clients::kLastNoticesDelivered;
  while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(5ms);

  jack_clients::Hold refused;
  const auto start = Clock::now();
  {
    jack_clients::OpeningTurn turn;
    // As on the notice thread of the client this turn opens.
    jack_clients::clientGaveUpItsServer();
  }
  EXPECT_LT(Clock::now() - start, 1s) << "the failing client's own opening was waited for";
  EXPECT_TRUE(refused.lost());
  refused.release();
}

// A client that would not hear its server's shutdown (one JUCE's device made and has not opened,
// or is closing) holds the turn: no opening runs meanwhile, which could free it under its user.
// An opening on another thread waits for it only a moment, so that a command that opens a client
// is answered; on the thread that holds it one is refused at once rather than waiting for itself.
TEST_F(JackClients, AClientThatDoesNotHearItsServerHoldsOpeningsBackAMomentAndNeverWaitsForItself) {
  std::atomic<bool> held{false};
  std::atomic<bool> letGo{false};
  std::thread device([&] {
    jack_clients::UnheardClient unheard;
    EXPECT_TRUE(unheard.held());
    {
      const auto start = Clock::now();
      jack_clients::OpeningTurn own;
      EXPECT_FALSE(own.allowed()) << "an opening on the thread that holds the turn would free its client";
      EXPECT_LT(Clock::now() - start, 100ms) << "it waited for its own turn";
    }
    held.store(true);
    while (!letGo.load()) std::this_thread::sleep_for(1ms);
  });
  while (!held.load()) std::this_thread::sleep_for(1ms);
  {
    const auto start = Clock::now();
    jack_clients::OpeningTurn other;
    EXPECT_FALSE(other.allowed());
    EXPECT_GE(Clock::now() - start, jack_clients::kUnheardClientWait - 10ms);
    EXPECT_LT(Clock::now() - start, 1s) << "an opening waited for a client that does not hear";
  }
  letGo.store(true);
  device.join();
  jack_clients::OpeningTurn after;
  EXPECT_TRUE(after.allowed()) << "the turn is given back as the client is let go of";
}

}  // namespace
