#pragma once

// What the Link units (LinkTempo, LinkPhase, LinkJump) and the "linkclock" plug-in command see
// of the Link session: its state captured on the audio thread, never a lock. The engine host
// publishes its session here while its clock is published, and clears it at shutdown; a unit
// takes the session at construction and stays inactive for life when none was published then.

class LinkUnitSession {
public:
    virtual ~LinkUnitSession() = default;
    // Link is enabled at this moment.
    virtual bool linkActive() const = 0;
    // Audio thread: the session tempo in bpm.
    virtual double audioTempo() = 0;
    // Audio thread: the session tempo becomes `bpm` now, the beat at this moment unchanged.
    virtual void audioSetTempo(double bpm) = 0;
    // Audio thread: the phase now within `quantum` beats.
    virtual double audioPhase(double quantum) = 0;
    // Audio thread: requests (or forces) `beat` now for `quantum`.
    virtual void audioJump(double beat, double quantum, bool force) = 0;
    // Any thread: queues enabling or disabling Link for the clock's worker.
    virtual void requestLinkEnabledAsync(bool on) = 0;
};

void LinkUGens_SetSession(LinkUnitSession* session);
LinkUnitSession* LinkUGens_Session();
