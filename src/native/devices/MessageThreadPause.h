// Device work that the swap gate does not cover, with the message thread held between two
// messages.
//
// JUCE changes its devices on the message thread by itself (a JACK device's port and shutdown
// notices, its device manager's list notices), and the message thread handles those only while it
// holds the swap gate, so device work under the gate has it held already. A device manager set
// aside to close by itself is no longer covered by the gate: its closing holds the messages off
// with a pause. While a pause is held the message thread handles no message; what arrives
// meanwhile is handled after.
#pragma once

#include <chrono>

class MessageThreadPause {
public:
    // Waits at most `timeout` for the message thread to finish the message it is handling: one
    // that is busy for longer handles nothing more meanwhile all the same, and the work goes on.
    // Nothing to do on the message thread itself.
    explicit MessageThreadPause(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~MessageThreadPause();
    MessageThreadPause(const MessageThreadPause&) = delete;
    MessageThreadPause& operator=(const MessageThreadPause&) = delete;

private:
    bool held = false;
};
