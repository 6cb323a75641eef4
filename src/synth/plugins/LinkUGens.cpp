// The Link units: LinkTempo reads (and on a trigger sets) the session tempo, LinkPhase reads the
// phase within a quantum, LinkJump requests or forces a beat; and the plug-in command "linkclock",
// which queues enabling or disabling Link for the clock's worker. The units use only the session's
// state captured on the audio thread.

#include <algorithm>
#include <atomic>

#include "synth/common/MsgIter.h"
#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/LinkUGens.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/ALUnit.h"

namespace {

InterfaceTable* ft = nullptr;
std::atomic<LinkUnitSession*> gSession{nullptr};

constexpr double kMinQuantum = 0.000001;
constexpr double kMinLinkBpm = 20.0;
constexpr double kMaxLinkBpm = 999.0;

// What the three units share: the session taken at construction and the once-per-inactive-period
// message.
class LinkUnit : public ALUnit {
protected:
    LinkUnit() : mSession(gSession.load(std::memory_order_acquire)) {}

    // True when Link is active; otherwise prints `message` once per inactive period.
    bool active(const char* message)
    {
        if (mSession != nullptr && mSession->linkActive()) {
            mWarned = false;
            return true;
        }
        if (!mWarned) {
            ft->fPrint("%s", message);
            mWarned = true;
        }
        return false;
    }

    LinkUnitSession* mSession;
    bool mWarned = false;
};

class LinkTempo : public LinkUnit {
public:
    LinkTempo() { set_calc_function<LinkTempo, &LinkTempo::next_k>(); }

    void next_k(int)
    {
        if (!active("Error: Link not active, can not access tempo\n")) {
            mOutBuf[0][0] = -1.0f;
            return;
        }
        double tempo = mSession->audioTempo();
        if (mInBuf[0][0] > 0.0f) {
            const double wanted = static_cast<double>(mInBuf[1][0]) * 60.0;
            // A NaN tempo input is held to the lowest tempo like any other too-small one.
            const double bpm = wanted >= kMinLinkBpm ? std::min(wanted, kMaxLinkBpm) : kMinLinkBpm;
            mSession->audioSetTempo(bpm);
            tempo = bpm;
        }
        mOutBuf[0][0] = static_cast<float>(tempo / 60.0);
    }
};

class LinkPhase : public LinkUnit {
public:
    LinkPhase() { set_calc_function<LinkPhase, &LinkPhase::next_k>(); }

    void next_k(int)
    {
        if (!active("Error: Link not active, can not access phase\n")) {
            mOutBuf[0][0] = -1.0f;
            return;
        }
        const double q = std::max(static_cast<double>(mInBuf[0][0]), kMinQuantum);
        mOutBuf[0][0] = static_cast<float>(mSession->audioPhase(q == q ? q : kMinQuantum));
    }
};

class LinkJump : public LinkUnit {
public:
    LinkJump() { set_calc_function<LinkJump, &LinkJump::next_k>(); }

    void next_k(int)
    {
        if (!active("Error: Link not active, can not jump\n")) {
            mOutBuf[0][0] = -1.0f;
            return;
        }
        if (mInBuf[0][0] > 0.0f) {
            const double q = std::max(static_cast<double>(mInBuf[2][0]), kMinQuantum);
            mSession->audioJump(mInBuf[1][0], q == q ? q : kMinQuantum, mInBuf[3][0] > 0.0f);
        }
        mOutBuf[0][0] = 0.0f;
    }
};

void linkClockCommand(World*, void*, al_msg_iter* args, void*)
{
    // A number of any type, as an int (a fraction truncated toward zero).
    const int value = args->remain() >= 4 && args->nextIsNumber() ? args->geti(-1) : -1;
    if (value != 0 && value != 1) {
        ft->fPrint("ERROR: linkclock requires 0 or 1\n");
        return;
    }
    if (LinkUnitSession* session = gSession.load(std::memory_order_acquire))
        session->requestLinkEnabledAsync(value == 1);
}

}  // namespace

void LinkUGens_SetSession(LinkUnitSession* session) { gSession.store(session, std::memory_order_release); }
LinkUnitSession* LinkUGens_Session() { return gSession.load(std::memory_order_acquire); }

void LinkUGen_Load(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "LinkTempo", sizeof(LinkTempo), detail::constructClass<LinkTempo>, nullptr, {2, 1});
    DefineUnit(ft, "LinkPhase", sizeof(LinkPhase), detail::constructClass<LinkPhase>, nullptr, {1, 1});
    DefineUnit(ft, "LinkJump", sizeof(LinkJump), detail::constructClass<LinkJump>, nullptr, {4, 1});
    ft->fDefinePlugInCmd("linkclock", linkClockCommand, nullptr);
}
