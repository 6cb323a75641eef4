#pragma once

// A Link Audio backend for tests: clocks in one process that share a hub see each other's sinks
// as channels and receive what is committed to them, delivered on the hub's own thread as a
// network backend would. Each backend names its peer with `peerName`, asked whenever the channel
// list is read.

#include <functional>
#include <memory>
#include <string>

#include "native/LinkAudioBackend.h"

namespace auralith_link {

class LoopbackAudioHub;
std::shared_ptr<LoopbackAudioHub> makeLoopbackAudioHub();
std::unique_ptr<LinkAudioBackend> makeLoopbackLinkAudio(std::shared_ptr<LoopbackAudioHub> hub,
                                                        std::function<std::string()> peerName);

}  // namespace auralith_link
