#pragma once

// A Link Audio backend for tests: clocks in one process that share a hub see each other's sinks
// as channels and receive what is committed to them, delivered on the hub's own thread as a
// network backend would. Each backend names its peer with `peerName`, asked whenever the channel
// list is read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "native/clock/LinkAudioBackend.h"

namespace auralith_link {

class LoopbackAudioHub;
std::shared_ptr<LoopbackAudioHub> makeLoopbackAudioHub();
// How many times the hub hands each committed buffer, by its sequence number, to the subscribers,
// as a network might: 1 normally, 0 loses it, 2 delivers it twice. Empty: every buffer once.
void setLoopbackDeliveries(LoopbackAudioHub& hub, std::function<int(uint64_t sequence)> deliveries);
std::unique_ptr<LinkAudioBackend> makeLoopbackLinkAudio(std::shared_ptr<LoopbackAudioHub> hub,
                                                        std::function<std::string()> peerName);

}  // namespace auralith_link
