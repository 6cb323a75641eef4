#pragma once

#include <cstdint>

#include "ControlArgs.h"
#include "OscIngress.h"
#include "auralith-osc-net/al_osc.h"

class OscEgress;

// The "/osc/" control namespace: subscriptions to forwarded cues, one outbound datagram per
// "/osc/send", and the settings of the cue server, which forwards OSC from other programs to the
// subscribers as "/external-osc-cue". Only a refused command is answered, "/fail" with the
// reason: an argument that is no number where a number (or a token) belongs, or a cue-server port
// beyond 65535; it changes nothing.
class OscControl {
public:
    void init(OscEgress* egress);
    void shutdown();
    bool handleOscCommand(const DrainCallCtx& context, const uint8_t* data, uint32_t length);

    // The cue server's messages: broadcasts go to the OSC subscribers; replies are dropped.
    static void emitCb(void* ctx, int kind, const uint8_t* data, uint32_t len);

    int32_t cuePort() const { return cuePort_; }
    bool loopbackOnly() const { return loopbackOnly_; }
    bool cuesOn() const { return cuesOn_; }

private:
    void handleSend(const ControlMessage& message, uint32_t callerId);
    void applyCueConfig();

    OscEgress* egress_ = nullptr;
    AlOsc* handle_ = nullptr;
    int32_t cuePort_ = 0;       // below 1: no cue server
    bool loopbackOnly_ = true;  // the cue server listens on loopback only
    bool cuesOn_ = false;       // received cues are forwarded
};
