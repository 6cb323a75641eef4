/*
 * Carries out the small commands directly in their handlers. Some only forward to the unit or
 * plug-in dispatcher, some set fields of the World, and two build a reply packet on the stack and
 * send it through SendPacket. The clock command gets its data from the host through ServerHooks
 * and answers "/fail" when there is none to report.
 */
#include "synth/server/ServerCommandsMisc.h"

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/BuildCommit.h"
#include "synth/server/PlugInCmd.h"
#include "synth/server/Replies.h"
#include "synth/server/ServerHooks.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"

namespace {

using ReplyPacket = al_packet<kReplyPacketSize>;

// The mode argument of "/dumpOSC" and "/error": a number of any type, as an int; anything else is 0.
int32_t ModeArg(int32_t size, char* args)
{
    al_msg_iter msg(size, args);
    return msg.geti(0);
}

int32_t SendPacket(World* world, ReplyAddress* reply, ReplyPacket& packet)
{
    // The result of sending becomes the result of the command, so the handlers return it
    // unchanged.
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}

}  // namespace

int32_t meth_u_cmd(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return Unit_DoCmd(world, size, args, reply);
}

int32_t meth_cmd(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return PlugIn_DoCmd(world, size, args, reply);
}

int32_t meth_dumpOSC(World* world, int32_t size, char* args, ReplyAddress*)
{
    world->mDumpOsc = ModeArg(size, args);
    return kAL_Err_None;
}

int32_t meth_clearSched(World*, int32_t, char*, ReplyAddress*)
{
    // The bridge's scheduler is not the World's to clear.
    return kAL_Err_None;
}

int32_t meth_error(World* world, int32_t size, char* args, ReplyAddress*)
{
    // Modes 1 and 0 set the lasting switch, while -1 and -2 move a separate counter. An argument
    // that is not a number reads as 0 and so clears the switch; other numbers change nothing and
    // still succeed.
    switch (ModeArg(size, args)) {
        case 1: world->mErrorNotification = 1; break;
        case 0: world->mErrorNotification = 0; break;
        // A counter rather than a flag lets the pairs nest: after two -1, it takes two -2 to bring
        // it back to where it was.
        case -1: world->mLocalErrorNotification++; break;
        case -2: world->mLocalErrorNotification--; break;
        default: break;
    }
    return kAL_Err_None;
}

int32_t meth_version(World* world, int32_t, char*, ReplyAddress* reply)
{
    ReplyPacket packet;
    packet.adds("/version.reply");
    // Seven tags are the comma and six arguments. The values added below must keep the order and
    // types of the tags, since the receiver decodes the bytes by them.
    packet.maketags(7);
    for (char tag : {',', 's', 'i', 'i', 's', 's', 's'})
        packet.addtag(tag);
    packet.adds("alsynth");
    packet.addi(3);
    packet.addi(14);
    packet.adds(".1");
    packet.adds("Version-3.14.1");
    packet.adds(kAlBuildCommit);
    return SendPacket(world, reply, packet);
}

int32_t meth_auralithclock_get(World* world, int32_t, char*, ReplyAddress* reply)
{
    AuralithClockReading clock{};
    switch (ServerHooks_ReadClock(&clock)) {
        // Also the outcome when the host has installed no clock reader. Both failures return
        // before the reply packet is started, so the sender gets either "/fail" or the reading.
        case ClockReadStatus::NotPublished:
            SendFailure(reply, "/auralithclock_get", "active AuralithClock not published yet");
            return kAL_Err_Failed;
        case ClockReadStatus::NoState:
            SendFailure(reply, "/auralithclock_get", "AuralithClockState not initialised");
            return kAL_Err_Failed;
        case ClockReadStatus::Read:
            break;
    }
    ReplyPacket packet;
    packet.adds("/auralithclock_get.reply");
    packet.maketags(7);
    for (char tag : {',', 'd', 'i', 'd', 'd', 'i', 'i'})
        packet.addtag(tag);
    packet.addd(clock.bpm);
    // Any nonzero state is sent as 1.
    packet.addi(clock.isPlaying ? 1 : 0);
    packet.addd(clock.beatOriginNtp);
    packet.addd(clock.isPlayingAtNtp);
    // The flags keep their bits but travel as a signed number: 0x80000000 arrives as -2147483648.
    packet.addi(static_cast<int32_t>(clock.flags));
    packet.addi(0);
    return SendPacket(world, reply, packet);
}
