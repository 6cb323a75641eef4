// The JACK clients of this process, and what libjack asks of them when their server goes.
//
// libjack keeps every client of a process in one table. Once their server has gone, the next
// client opened in the process (by anyone: the JACK MIDI backend, or JUCE's JACK audio driver,
// through which the host lists and opens devices) first closes and frees every client still in
// that table, cancelling the threads that deliver their notices wherever those threads are. From
// then on a handle kept from before is dangling, and a port query made without one aborts the
// process. So every holder of a client keeps a Hold on it; when a server goes, each holder lets go
// of its client once the server's last notices have been delivered, and no client is opened
// until all have.
//
// libjack takes the server for gone, for the whole process, as soon as any one client hears that
// its notice channel closed: when the server has gone, but also when a running server drops that
// one client (one that missed its deadlines), and when it refuses a client it was opening (it
// closes the notice channel it had opened to it). Every server request of every client fails from
// then on, and the next opening frees them all as above. So a shutdown notice of any client, and
// libjack's word that a client gave up its server (clientGaveUpItsServer, which a refused client
// says during its opening when libjack takes the refusal so), count as the loss of every client of
// the process; and every opening, this module's and JUCE's, takes its turn here. An opening of
// this module's own (open) that is refused loses nothing by that alone: a server also refuses a
// client before it has opened a notice channel to it, and libjack may end the refused client's
// notice thread before that thread hears its channel close; the clients of the process (an audio
// device playing on that server among them) then play on. JUCE's openings, whose scan cannot tell
// a refusal from no server, count a refusal as a loss (OpeningTurn::refused).
#pragma once

#include <jack/jack.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace auralith_midi::device::jack_clients {

// How long after a server has gone its last notices count as delivered: a server that stops
// cleanly tells its clients of every port and client it removes right after its shutdown notice.
inline constexpr std::chrono::milliseconds kLastNoticesDelivered{500};

// How long an opening is waited for. libjack answers in milliseconds, with or without a server;
// one that does not answer at all is stuck on a lock a killed JACK program left held.
inline constexpr std::chrono::milliseconds kOpenAnswerTimeout{5000};

// How long an opening waits for the turn while a client that does not hear its server holds it
// (UnheardClient): it is then not allowed, and is tried again later.
inline constexpr std::chrono::milliseconds kUnheardClientWait{300};

// What opens and closes clients, and starts the threads libjack starts: libjack's own functions
// and pthread_create, but for tests.
struct Library {
  jack_client_t* (*open)(const char* name, jack_options_t options, jack_status_t* status, ...) = nullptr;
  int (*close)(jack_client_t* client) = nullptr;
  std::chrono::milliseconds answerTimeout{kOpenAnswerTimeout};
  int (*startThread)(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*),
                     void* argument) = &pthread_create;
};

// One client of this process, from its opening until its holder lets go of it.
class Hold {
 public:
  // `onLost` is told once, on the thread that reports the loss, when this hold is lost; it must
  // not wait for the holder (it may run while the holder is inside libjack).
  explicit Hold(std::function<void()> onLost = {});
  // Lets go (see release()).
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // The client's server has gone, or has dropped the client (its shutdown notice). Every hold is
  // told, since libjack frees the clients of the process together. Any thread; never waits.
  void serverGone();
  // Whether this hold was told that its server has gone: the holder then only lets go.
  bool lost() const;
  // Deactivates and closes the client: at once while its server runs, else once the server's
  // last notices are delivered (closing cancels the thread that delivers them). In the turn of the
  // process's openings, so that no opening frees the client as it closes. Releases.
  void close(jack_client_t* client);
  // The holder will not touch its client again (one it cannot close itself, like the client of a
  // JUCE device: libjack frees it at the next opening). The hold no longer counts.
  void release();

  // One use of the client by its holder, outside libjack's own threads (a port opened, a listing):
  // while it lasts, an opening that frees the clients of a gone server waits for it. Refused
  // (false) once the hold is lost: the client is then only let go of.
  class Use {
   public:
    explicit Use(Hold& hold);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return granted_; }

   private:
    Hold& hold_;
    bool granted_ = false;
  };

 private:
  friend struct Registry;
  friend void libraryFreesItsClients();
  std::function<void()> onLost_;
  bool lost_ = false;
  bool released_ = false;
  bool freed_ = false;  // libjack has freed the client: close() only releases
  int uses_ = 0;
};

// libjack's word, through its error function, that the opening under way frees every client of
// the process ("Jack server was closed but clients are still allocated, cleanup..."): a client
// heard that its server had gone before its holder was told (a server that stops cleanly tells
// each client on a thread of its own, and libjack takes it for gone as the first one hears, before
// any holder is told, so an opening may come between). Said on the opening's thread, inside
// libjack, before anything is freed: every hold made until now and not let go of is lost, and its
// client is not closed (it is freed already); the users told before freeing (setBeforeFreeing)
// are waited for, and so are the uses of the holds under way (Hold::Use), each for a bounded time.
// The clients that give up their server meanwhile do not wait for this opening.
void libraryFreesItsClients();

// What is told, on the opening's thread, before libjack frees the clients of a gone server (empty:
// nothing): JUCE's JACK devices, which cannot be told through a hold, let go of their clients
// there. It may wait, at most kLastNoticesDelivered; libjack's notice threads run meanwhile, but
// no client may be opened or closed on the thread that waits.
void setBeforeFreeing(std::function<void()> beforeFreeing);

// libjack's word, through its error function, that a client's notice channel failed or its
// process thread gave up, said on that client's own thread just before libjack takes the server
// for gone, for the whole process: from then on the next opening anywhere frees every client of the
// process. That word comes before any client's shutdown notice, and also for a client that has no
// one to hear its notice (one JUCE has made and not opened yet). The openings under way are let
// end first: one that began before would free clients whose openers still use them (the device JUCE
// is opening, a client whose thread libjack is starting). Then every hold is lost, so that no later
// opening starts until all have let go. The opening that started the calling thread (a client its
// server refuses as it opens) is not waited for, nor is any for longer than the answer time-out.
void clientGaveUpItsServer();

// A client of no hold has heard that its server has gone (JUCE's JACK device, which drops its
// client on that notice): libjack takes the server for gone for the whole process, so every hold is
// lost at once, as at a holder's serverGone(). Any thread; never waits.
void serverTakenForGone();

// One opening of a client anywhere in the process, JUCE's JACK driver's too: one at a time, each
// told before the next begins whether it was refused, and only while clients may be opened.
class OpeningTurn {
 public:
  // Waits for the opening before this one (at most the answer time-out: a libjack that does not
  // answer keeps its opening; this one is then not allowed), or at most kUnheardClientWait for
  // an UnheardClient. Not allowed at once on a thread that holds the turn already (an
  // UnheardClient of its own).
  OpeningTurn();
  // Gives the turn to the next opening.
  ~OpeningTurn();
  OpeningTurn(const OpeningTurn&) = delete;
  OpeningTurn& operator=(const OpeningTurn&) = delete;
  // Whether the opening may go ahead: its turn came and mayOpen() held then.
  bool allowed() const { return allowed_; }
  // The opening reached a server and came back without a client: libjack may have counted it as
  // the server's shutdown. Every client of the process is then lost, when it holds any.
  void refused();
  // For an opening whose outcome cannot tell a server that refused it from none (JUCE's scan only
  // lists what it found): whether a server is there, asked first in this turn with a client of
  // the registry's own, opened and closed at once. One that refuses that client counts as
  // refused(). False also when the opening is not allowed.
  bool serverAnswers();
  // The losses told when the opening was allowed: an opening whose count is out of date by the
  // time it calls libjack does not call it.
  uint64_t lossesSeen() const { return lossesSeen_; }

 private:
  friend class UnheardClient;
  friend bool sweep(const Hold& caller, std::chrono::milliseconds timeout);
  bool ownsTurn_ = false;
  bool allowed_ = false;
  bool counted_ = false;
  uint64_t id_ = 0;
  uint64_t outerOpening_ = 0;
  uint64_t lossesSeen_ = 0;
};

// A client of the process that would not hear its server's shutdown notice: one JUCE's JACK device
// has made and not opened yet (it sets its notice handlers as it opens), or is closing, or has
// closed and not deleted. An opening after libjack took the server for gone would free it under
// its user, who would go on using it. So while such a client exists it holds the turn of the
// process's openings (and closings), and no other opening runs: libjack cannot free it unheard.
// It is no opening under way: a client that gives up its server does not wait for it.
class UnheardClient {
 public:
  // Takes the turn, waiting as an opening does (at most the answer time-out; held() is then
  // false). On a thread that holds the turn already it shares it.
  UnheardClient();
  // Takes over the turn of the opening that made the client (none when that opening had none).
  explicit UnheardClient(OpeningTurn& made);
  // Gives the turn to the next opening; any thread.
  ~UnheardClient();
  UnheardClient(const UnheardClient&) = delete;
  UnheardClient& operator=(const UnheardClient&) = delete;
  bool held() const { return ownsTurn_ || shared_; }

 private:
  bool ownsTurn_ = false;
  bool shared_ = false;
};

// Runs `work(argument)` with cancellation held off, for what runs on libjack's notice threads: a
// client's closing (its holder's, its own opening's that failed, or libjack freeing every client
// of a gone server at an opening elsewhere) cancels such a thread asynchronously, and a cancel
// acted on inside `work` would unwind through code that does not expect it (a lock's release, a
// write to a pipe: the process aborts). One asked for meanwhile is acted on as this returns.
void withCancellationHeldOff(void (*work)(void*), void* argument);

// Opens a client on the default server, never starting one, in its turn. Null when no server
// runs, while the clients of a gone server are not all let go yet, and while libjack does not
// answer (an opening waited for kOpenAnswerTimeout has not returned): the caller tries again
// later. A server that refuses the client loses nothing by that alone (see the top).
jack_client_t* open(const std::string& name);
// The same, handing the client, still in the opening's turn, to `adopt`, which makes its holder
// (and the holder's Hold) before any other opening could free it. Whether a client was opened.
bool open(const std::string& name, const std::function<void(jack_client_t*)>& adopt);

// Whether a client may be opened now: libjack answers, no hold told of a gone server is still
// held, and that server's last notices are delivered.
bool mayOpen();

// Whether libjack answers an opening (with or without a server), waiting at most the answer
// time-out: false when it is stuck. Whoever is about to call libjack outside this registry (JUCE's
// JACK driver) asks first.
bool libraryAnswers();

// Waits until the last notices of a gone server are delivered (at most `timeout`; at once when no
// server has gone). For a holder whose client is closed by code of another (JUCE's device closes
// its own): libjack may still be handing that client its shutdown notice, whose handler changes
// the client under the closing.
void waitForLastNotices(std::chrono::milliseconds timeout);

// Has every later opening use `library`.
void useLibraryForTesting(const Library& library);

// For a holder that cannot close its client itself: waits until every other hold has let go and
// the gone server's last notices are delivered (at most `timeout`), then has libjack free what is
// left of that server's clients, `caller`'s among them (an opening does it, in its turn: while a
// client that does not hear its server holds the turn, the next opening frees them). False when
// the wait timed out; the clients are freed all the same. The caller releases once it has dropped
// every handle into its client.
bool sweep(const Hold& caller, std::chrono::milliseconds timeout);

}  // namespace auralith_midi::device::jack_clients
