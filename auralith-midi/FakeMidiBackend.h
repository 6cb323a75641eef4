// A MIDI system for tests: endpoints are added and removed by the test (each change is one
// notification to every watch), packets are injected into sources and reach the open
// connections on the injecting thread, and what is sent to destinations is captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "auralith-midi/MidiBackend.h"

namespace auralith_midi::device {

class FakeMidiBackend : public Backend, public std::enable_shared_from_this<FakeMidiBackend> {
 public:
  struct Sent {
    std::string destination;  // display name
    std::vector<uint8_t> bytes;
    uint64_t hostNanos = 0;  // when it was sent (hostNanosNow)
  };
  struct Counts {
    int clientsCreated = 0;
    int clientsAlive = 0;
    int watchesCreated = 0;
    int watchesAlive = 0;
    int inputPortsOpen = 0;
    int outputPortsOpen = 0;
    int listings = 0;  // sources() and destinations() calls
    int callsWaiting = 0;  // calls into the system held by stall()
  };

  // Each returns the endpoint's key.
  std::string addSource(const std::string& displayName);
  std::string addDestination(const std::string& displayName);
  void removeEndpoint(const std::string& key);
  // One notification without any change (systems send several per device).
  void notify();
  // The system drops every client and watch made so far, as a JACK server that drops one client
  // of a process does to all of them: they are no longer alive (each watch is notified once);
  // the ones made afterwards are.
  void dropEveryClient();

  // Delivers one packet to every connection on the source; hostNanos 0: "now".
  void inject(const std::string& sourceKey, std::vector<uint8_t> packet, uint64_t hostNanos = 1);

  std::vector<Sent> sent() const;
  void clearSent();
  Counts counts() const;
  // While set, clients, watches, ports or connections are refused.
  void refuseClients(bool refuse);
  void refuseWatches(bool refuse);
  void refusePorts(bool refuse);
  // Listing fails (the system cannot be asked) while set.
  void failListing(bool fail);
  // While set, every call that asks the system (making a client, listing, opening or closing a
  // port) waits until it is cleared, as libjack waits for a JACK server that is stopped. Sends,
  // which only queue, and notifications go on.
  void stall(bool on);
  // Waits until a call is held by stall(); false when none is within `timeout`.
  bool waitUntilCallHeld(std::chrono::milliseconds timeout);
  // The names the bridge gave its clients, watches and ports, in creation order.
  std::vector<std::string> publishedNames() const;

  std::unique_ptr<Client> createClient(const std::string& name) override;
  std::unique_ptr<Watch> createWatch(const std::string& name,
                                     std::function<void()> onNotification) override;

 private:
  friend class FakeClient;
  friend class FakeInput;
  friend class FakeOutput;
  friend class FakeWatch;

  struct EndpointRecord {
    Endpoint endpoint;
    bool source = true;
  };
  struct InputRecord {
    int id;
    std::string sourceKey;
    PacketFn onPacket;
  };
  struct WatchRecord {
    int id;
    std::function<void()> onNotification;
  };

  std::optional<std::vector<Endpoint>> list(bool sources);
  void fireNotifications();
  // Waits while stalled; caller holds `lock` on mutex_.
  void waitWhileStalled(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable notified_;
  std::vector<EndpointRecord> endpoints_;
  std::vector<InputRecord> inputs_;
  std::vector<WatchRecord> watches_;
  std::vector<Sent> sent_;
  std::vector<std::string> published_;
  Counts counts_;
  int nextKey_ = 1;
  int nextId_ = 1;
  uint64_t notifications_ = 0;
  int drops_ = 0;  // dropEveryClient calls so far; a client or watch made before the last is dead
  bool refuseClients_ = false;
  bool refuseWatches_ = false;
  bool refusePorts_ = false;
  bool failListing_ = false;
  bool stalled_ = false;
  std::condition_variable unstalled_;
  std::mutex deliveryMutex_;  // one packet at a time, as a system's delivery thread would
};

}  // namespace auralith_midi::device
