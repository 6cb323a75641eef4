#include "auralith-midi/JackClients.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <jack/thread.h>

#include "auralith-midi/JackMidiBackend.h"

namespace auralith_midi::device::jack_clients {

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  // Taken by the opening under way (OpeningTurn). A flag under `mutex` rather than a timed mutex:
  // ThreadSanitizer does not see a timed lock taken, and would report every release as wrong.
  bool turnTaken = false;
  std::thread::id turnOwner;  // the thread that took it
  // The turn is held for a client that does not hear its server (UnheardClient), not by an
  // opening: for as long as JUCE's device takes between its making and its opening, or its
  // closing and its deletion, which a stopped server can draw out.
  bool turnUnheard = false;
  std::condition_variable turnFree;
  std::vector<Hold*> holds;
  bool anyLoss = false;
  Clock::time_point lossAt{};  // when the last loss was first reported
  // Openings that did not answer in time and have not returned yet: libjack is stuck while any is.
  int openingsAbandoned = 0;
  // The turns taken (OpeningTurn), by number: a client's word that it gave up its server waits
  // for them to end.
  std::vector<uint64_t> turnsUnderWay;
  // Of those, the ones inside libjack freeing the clients of a gone server: nothing is waited for
  // them, they wait for the clients' last words themselves.
  std::vector<uint64_t> turnsFreeing;
  uint64_t nextTurn = 1;
  // Losses reported so far, from 1: an opening allowed before a loss does not start after it.
  uint64_t losses = 1;
  std::function<void()> beforeFreeing;
  Library library{&jack_client_open, &jack_client_close, kOpenAnswerTimeout};
  // library.startThread, read without `mutex` by whichever thread libjack starts a thread on.
  std::atomic<decltype(Library::startThread)> startThread{&pthread_create};

  // Waits for the turn (at most the answer time-out) and takes it; false when it was not had.
  // An opening waits for a client that does not hear its server only a moment: openings are
  // made on threads that answer commands (a MIDI refresh), and one refused is tried again later.
  // Caller holds `lock` on `mutex`.
  bool takeTurn(std::unique_lock<std::mutex>& lock, bool opening) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point giveUpAt = start + library.answerTimeout;
    const Clock::time_point unheardGiveUpAt = start + kUnheardClientWait;
    while (turnTaken) {
      const bool waitingForUnheard = opening && turnUnheard;
      const Clock::time_point until = waitingForUnheard ? std::min(giveUpAt, unheardGiveUpAt) : giveUpAt;
      if (Clock::now() >= until) return false;
      turnFree.wait_until(lock, until);
    }
    turnTaken = true;
    turnOwner = std::this_thread::get_id();
    return true;
  }
  void giveTurnBack() {
    {
      std::lock_guard lock(mutex);
      turnTaken = false;
      turnUnheard = false;
      turnOwner = {};
    }
    changed.notify_all();
    turnFree.notify_one();
  }
  bool turnHeldHere() const { return turnTaken && turnOwner == std::this_thread::get_id(); }

  // Caller holds `mutex`.
  bool othersLetGo(const Hold* except) const {
    return std::none_of(holds.begin(), holds.end(),
                        [&](const Hold* h) { return h != except && h->lost_ && !h->released_; });
  }
  Clock::time_point noticesDelivered() const { return anyLoss ? lossAt + kLastNoticesDelivered : Clock::time_point{}; }

  // Every hold not yet lost is lost now, and told after `mutex` is let go. With `onlyIfHeld`,
  // nothing happens unless some hold is held and not lost yet.
  void loseAll(bool onlyIfHeld) {
    std::vector<std::function<void()>> tell;
    {
      std::lock_guard lock(mutex);
      const bool held = std::any_of(holds.begin(), holds.end(), [](const Hold* h) { return !h->lost_ && !h->released_; });
      if (onlyIfHeld && !held) return;
      for (Hold* h : holds) {
        if (h->lost_) continue;
        h->lost_ = true;
        if (h->onLost_) tell.push_back(h->onLost_);
      }
      anyLoss = true;
      lossAt = Clock::now();
      ++losses;
    }
    changed.notify_all();
    for (const auto& t : tell) t();
  }
};

namespace {

// Never destroyed: openings left to themselves and libjack's threads (its notices, its error
// function) come here whenever libjack lets them, the process's end included.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

// The turn whose opening runs on this thread (0: none); a thread libjack starts takes the one of
// the thread that started it, so that the notice thread of a client being opened is known for it.
thread_local uint64_t openingOfThisThread = 0;

// One start of a thread for libjack, shared by the thread that asks for it and the new thread.
struct ThreadStart {
  void* (*function)(void*) = nullptr;
  void* argument = nullptr;
  uint64_t opening = 0;
  std::mutex mutex;
  std::condition_variable said;
  bool begun = false;
  int holders = 2;  // the asker and the new thread: the last to let go deletes it
};

void letGoOf(ThreadStart* start) {
  bool last = false;
  {
    std::lock_guard lock(start->mutex);
    last = --start->holders == 0;
  }
  if (last) delete start;
}

[[gnu::noinline]] void sayBegun(ThreadStart* start) {
  {
    std::lock_guard lock(start->mutex);
    start->begun = true;
    start->said.notify_all();
  }
  letGoOf(start);
}

// libjack ends its threads with pthread_exit, which unwinds through this frame without returning
// to it: it keeps nothing on the stack (a sanitizer would find the stack of a frame left that way
// still marked as its own).
void* startTaggedThread(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  void* (*const function)(void*) = start->function;
  void* const argument = start->argument;
  openingOfThisThread = start->opening;
  sayBegun(start);
  return function(argument);
}

// libjack waits about a second (a thousand polls a millisecond apart) for a thread it starts to
// begin, and when it has not, takes the start for failed and frees what it handed the thread
// (the object behind its message thread, made at an opening while no client of the process is
// open, is deleted at once), which the thread reads as soon as it runs: on a starved machine a
// thread can begin that late, and it then crashes inside libjack. So the asking thread waits here
// until the new one runs, however long that takes (a thread that was made runs in the end): once
// it runs, what it does before libjack's polls see it is a handful of instructions.
int createTaggedThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*), void* argument) {
  auto* start = new ThreadStart;
  start->function = function;
  start->argument = argument;
  start->opening = openingOfThisThread;
  const int error = registry().startThread.load()(thread, attributes, startTaggedThread, start);
  if (error != 0) {
    delete start;
    return error;
  }
  {
    std::unique_lock lock(start->mutex);
    start->said.wait(lock, [&] { return start->begun; });
  }
  letGoOf(start);
  return 0;
}

// Every thread libjack starts from now on is tagged with the opening it was started in.
void tagLibjackThreads() {
  static const bool installed = [] {
    jack_set_thread_creator(createTaggedThread);
    return true;
  }();
  (void)installed;
}

// One opening, shared by the thread that runs it and the caller that waits for it.
struct Opening {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting: the late client is closed at once
  jack_client_t* client = nullptr;
  bool refused = false;  // no client, from a server that was reached
  bool reached = false;  // a server answered: it took the client or refused it
  bool refusalLoses = true;  // a refusal counts as the loss of every client (OpeningTurn::refused)
};

// Whether an opening that came back without a client had reached a server (which then refused
// it) rather than finding none.
bool reachedServer(jack_status_t status) { return (status & JackServerFailed) == 0; }

void runOpening(const std::shared_ptr<Opening>& opening, const Library& library, const std::string& name,
                uint64_t turn, uint64_t lossesSeen) {
  openingOfThisThread = turn;
  jack_status_t status{};
  jack_client_t* client = nullptr;
  bool lostMeanwhile = false;
  if (lossesSeen != 0) {
    // A loss told since the opening was allowed: libjack may take the server for gone already, and
    // this opening would free the clients under their holders. As close to the opening as can be.
    std::lock_guard lock(registry().mutex);
    lostMeanwhile = registry().losses != lossesSeen;
  }
  if (lostMeanwhile) {
    status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
  } else {
    client = library.open(name.c_str(), JackNoStartServer, &status);
  }
  {
    std::lock_guard lock(opening->mutex);
    if (!opening->abandoned) {
      opening->client = client;
      opening->refused = client == nullptr && reachedServer(status);
      opening->reached = client != nullptr || reachedServer(status);
      opening->done = true;
      opening->finished.notify_all();
      return;
    }
  }
  if (client != nullptr) library.close(client);
  Registry& r = registry();
  // Told before any other opening may start (none does while this one is abandoned).
  if (client == nullptr && reachedServer(status) && opening->refusalLoses) r.loseAll(true);
  std::lock_guard lock(r.mutex);
  if (--r.openingsAbandoned == 0) std::fputs("[jack] libjack answers again\n", stderr);
}

// libjack opens its metadata database under a lock that every JACK program of the user shares
// (in /dev/shm), and a program killed while it holds that lock leaves it held for good: every
// later jack_client_open on the machine then waits forever, as it waits for a server that is
// stopped rather than gone. Here that would be the start-up (the MIDI bridge lists its ports
// there, the audio devices are scanned there) or a control thread, so the opening runs on a
// thread of its own and its caller waits a bounded time. An opening that does not answer is left
// to itself (it cannot be cancelled); until it returns no other is started, and callers are told
// no client opens.
// `lossesSeen`: the losses counted when the opening was allowed (0: opened whatever was lost).
// `refusalLoses`: whether a refusal that comes after the caller stopped waiting counts as a loss,
// as the caller would have counted it.
jack_client_t* openNow(const std::string& name, uint64_t lossesSeen, bool refusalLoses = true, bool* refused = nullptr,
                       bool* reached = nullptr) {
  silenceJackDiagnostics();
  Registry& r = registry();
  Library library;
  {
    std::lock_guard lock(r.mutex);
    if (r.openingsAbandoned > 0) return nullptr;
    library = r.library;
  }
  auto opening = std::make_shared<Opening>();
  opening->refusalLoses = refusalLoses;
  try {
    std::thread([opening, library, name, lossesSeen, turn = openingOfThisThread] {
      runOpening(opening, library, name, turn, lossesSeen);
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  {
    std::unique_lock lock(opening->mutex);
    if (opening->finished.wait_for(lock, library.answerTimeout, [&] { return opening->done; })) {
      if (refused != nullptr) *refused = opening->refused;
      if (reached != nullptr) *reached = opening->reached;
      return opening->client;
    }
    opening->abandoned = true;
  }
  std::lock_guard lock(r.mutex);
  if (r.openingsAbandoned++ == 0) {
    std::fprintf(stderr,
                 "[jack] libjack did not answer in %lld ms: a JACK server that does not respond, "
                 "or a lock left held by a JACK program that ended while opening a client. No "
                 "JACK client is opened until it answers (removing /dev/shm/jack_db-%u while no "
                 "JACK program runs frees such a lock)\n",
                 static_cast<long long>(library.answerTimeout.count()), static_cast<unsigned>(getuid()));
  }
  return nullptr;
}

}  // namespace

Hold::Hold(std::function<void()> onLost) : onLost_(std::move(onLost)) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.holds.push_back(this);
}

Hold::~Hold() {
  release();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.holds, this);
}

Hold::Use::Use(Hold& hold) : hold_(hold) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  granted_ = !hold_.lost_ && !hold_.freed_ && !hold_.released_;
  if (granted_) ++hold_.uses_;
}

Hold::Use::~Use() {
  if (!granted_) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    --hold_.uses_;
  }
  r.changed.notify_all();
}

// Deferred as well as disabled: glibc's handler acts on a cancel already on its way as the state
// changes whenever the thread cancels asynchronously, whatever the state. Nothing here has a
// cleanup, so a cancel that comes before the hold-off unwinds through it.
[[gnu::noinline]] void withCancellationHeldOff(void (*work)(void*), void* argument) {
  int cancelType = PTHREAD_CANCEL_ASYNCHRONOUS;
  int cancelState = PTHREAD_CANCEL_ENABLE;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &cancelType);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  work(argument);
  pthread_setcancelstate(cancelState, nullptr);
  pthread_setcanceltype(cancelType, nullptr);
}

void Hold::serverGone() {
  // Told on libjack's notice thread (the client's shutdown notice), and it tells every holder.
  withCancellationHeldOff(
      [](void* hold) {
        Registry& r = registry();
        {
          std::lock_guard lock(r.mutex);
          if (static_cast<Hold*>(hold)->lost_) return;  // this loss was already told
        }
        r.loseAll(false);
      },
      this);
}

OpeningTurn::OpeningTurn() {
  tagLibjackThreads();
  Registry& r = registry();
  {
    std::unique_lock lock(r.mutex);
    // This thread holds the turn for a client that does not hear its server (UnheardClient): an
    // opening here could free that very client, and waiting would wait for itself.
    if (r.turnHeldHere()) return;
    ownsTurn_ = r.takeTurn(lock, true);
    // Counted as under way before it looks whether it may open: a client that gives up its server
    // from here on waits for it.
    id_ = r.nextTurn++;
    r.turnsUnderWay.push_back(id_);
    counted_ = true;
    lossesSeen_ = r.losses;
  }
  outerOpening_ = openingOfThisThread;
  openingOfThisThread = id_;
  allowed_ = ownsTurn_ && mayOpen();
}

OpeningTurn::~OpeningTurn() {
  if (!counted_) return;
  openingOfThisThread = outerOpening_;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    std::erase(r.turnsUnderWay, id_);
    std::erase(r.turnsFreeing, id_);
  }
  if (ownsTurn_) {
    r.giveTurnBack();
  } else {
    r.changed.notify_all();
  }
}

UnheardClient::UnheardClient() {
  tagLibjackThreads();
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.turnHeldHere()) {
    shared_ = true;
    return;
  }
  ownsTurn_ = r.takeTurn(lock, false);
  if (ownsTurn_) r.turnUnheard = true;
}

UnheardClient::UnheardClient(OpeningTurn& made) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    ownsTurn_ = made.ownsTurn_;
    made.ownsTurn_ = false;
    if (ownsTurn_) r.turnUnheard = true;
  }
  // The openings that wait now wait only a moment.
  r.turnFree.notify_all();
}

UnheardClient::~UnheardClient() {
  if (ownsTurn_) registry().giveTurnBack();
}

namespace {

// What a client's word that it gave up its server waits for and tells, with cancellation held off.
// Kept out of clientGaveUpItsServer: its locks' cleanups would give that function frames where an
// asynchronous cancel that comes before it is held off cannot be unwound (the process aborts).
[[gnu::noinline]] void letOpeningsEndAndLoseAll() {
  Registry& r = registry();
  const uint64_t own = openingOfThisThread;
  {
    std::unique_lock lock(r.mutex);
    r.changed.wait_for(lock, r.library.answerTimeout, [&] {
      return std::all_of(r.turnsUnderWay.begin(), r.turnsUnderWay.end(), [&](uint64_t id) {
        return id == own || std::find(r.turnsFreeing.begin(), r.turnsFreeing.end(), id) != r.turnsFreeing.end();
      });
    });
  }
  r.loseAll(false);
}

}  // namespace

void clientGaveUpItsServer() {
  withCancellationHeldOff([](void*) { letOpeningsEndAndLoseAll(); }, nullptr);
}

void OpeningTurn::refused() { registry().loseAll(true); }

void serverTakenForGone() {
  // Told on libjack's notice thread too (JUCE's device hears its shutdown there).
  withCancellationHeldOff([](void*) { registry().loseAll(false); }, nullptr);
}

bool OpeningTurn::serverAnswers() {
  if (!allowed_) return false;
  Registry& r = registry();
  Library library;
  {
    std::lock_guard lock(r.mutex);
    library = r.library;
  }
  bool refusedNow = false;
  bool reached = false;
  jack_client_t* client = openNow("auralith-probe", lossesSeen_, true, &refusedNow, &reached);
  if (client != nullptr) library.close(client);
  if (refusedNow) refused();
  return reached;
}

bool Hold::lost() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return lost_;
}

void Hold::close(jack_client_t* client) {
  Clock::time_point until{};
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (lost_ && !freed_) until = r.noticesDelivered();
  }
  std::this_thread::sleep_until(until);
  {
    // In the turn of the process's openings. No opening frees the client as it closes (the
    // closing would wait for libjack's lock meanwhile, and close it after). And one that has freed
    // it (libraryFreesItsClients) has ended: libjack has ended the client's threads by then, which
    // may still be delivering its notices to the holder until it has.
    const UnheardClient closing;
    bool freed = false;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      freed = freed_;
    }
    // On a gone server both fail harmlessly.
    if (!freed) {
      jack_deactivate(client);
      jack_client_close(client);
    }
  }
  release();
}

void Hold::release() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (released_) return;
    released_ = true;
  }
  r.changed.notify_all();
}

void libraryFreesItsClients() {
  Registry& r = registry();
  bool untold = false;
  std::function<void()> beforeFreeing;
  {
    std::lock_guard lock(r.mutex);
    if (openingOfThisThread != 0) r.turnsFreeing.push_back(openingOfThisThread);
    // A hold let go of is meant to be freed so; one told of the loss is let go of soon.
    for (Hold* h : r.holds) {
      if (h->released_) continue;
      h->freed_ = true;
      untold = untold || !h->lost_;
    }
    beforeFreeing = r.beforeFreeing;
  }
  r.changed.notify_all();  // the clients giving up their server stop waiting for this opening
  if (untold) r.loseAll(false);
  if (beforeFreeing) beforeFreeing();
  // The uses under way end at once on a gone server: its requests fail without an answer.
  std::unique_lock lock(r.mutex);
  r.changed.wait_for(lock, kLastNoticesDelivered, [&] {
    return std::none_of(r.holds.begin(), r.holds.end(), [](const Hold* h) { return h->uses_ > 0; });
  });
}

void setBeforeFreeing(std::function<void()> beforeFreeing) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.beforeFreeing = std::move(beforeFreeing);
}

bool mayOpen() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.openingsAbandoned == 0 && r.othersLetGo(nullptr) && Clock::now() >= r.noticesDelivered();
}

bool libraryAnswers() {
  Registry& r = registry();
  jack_client_t* client = nullptr;
  {
    // While clients are being let go an opening would free them: libjack answered last time.
    OpeningTurn turn;
    if (turn.allowed()) {
      bool refused = false;
      client = openNow("auralith-probe", turn.lossesSeen(), true, &refused);
      if (refused) turn.refused();
    }
  }
  Library library;
  bool answers = false;
  {
    std::lock_guard lock(r.mutex);
    library = r.library;
    answers = r.openingsAbandoned == 0;
  }
  if (client != nullptr) library.close(client);
  return answers;
}

void waitForLastNotices(std::chrono::milliseconds timeout) {
  Registry& r = registry();
  Clock::time_point delivered{};
  {
    std::lock_guard lock(r.mutex);
    delivered = r.noticesDelivered();
  }
  std::this_thread::sleep_until(std::min(delivered, Clock::now() + timeout));
}

void useLibraryForTesting(const Library& library) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.library = library;
  r.startThread.store(library.startThread);
}

// A refusal loses nothing by itself: where libjack took it for its server's shutdown, its word
// that the refused client gave up its server came during the opening and lost every client.
jack_client_t* open(const std::string& name) {
  OpeningTurn turn;
  if (!turn.allowed()) return nullptr;
  return openNow(name, turn.lossesSeen(), false);
}

bool open(const std::string& name, const std::function<void(jack_client_t*)>& adopt) {
  OpeningTurn turn;
  if (!turn.allowed()) return false;
  jack_client_t* client = openNow(name, turn.lossesSeen(), false);
  if (client == nullptr) return false;
  adopt(client);
  return true;
}

bool sweep(const Hold& caller, std::chrono::milliseconds timeout) {
  Registry& r = registry();
  const Clock::time_point deadline = Clock::now() + timeout;
  bool settled = false;
  {
    std::unique_lock lock(r.mutex);
    for (;;) {
      const Clock::time_point delivered = r.noticesDelivered();
      const Clock::time_point now = Clock::now();
      settled = r.othersLetGo(&caller) && now >= delivered;
      if (settled || now >= deadline) break;
      // Woken when a hold lets go; the notices' time passes without a wake-up.
      r.changed.wait_until(lock, delivered > now ? std::min(delivered, deadline) : deadline);
    }
  }
  {
    // The point of this opening is to free what is left, so it is made whether or not clients
    // may be opened (unless another opening is under way, a client that does not hear its server
    // holds the turn, or libjack does not answer: the next opening frees them then).
    OpeningTurn turn;
    if (turn.ownsTurn_) {
      if (jack_client_t* client = openNow("auralith-sweep", 0)) jack_client_close(client);
    }
  }
  return settled;
}

}  // namespace auralith_midi::device::jack_clients
