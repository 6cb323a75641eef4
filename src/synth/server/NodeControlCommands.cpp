#include "synth/server/NodeControlCommands.h"

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/Graph.h"
#include "synth/server/Group.h"
#include "synth/server/IndexRange.h"
#include "synth/server/NameKey.h"
#include "synth/server/Node.h"
#include "synth/server/NodeCommands.h"
#include "synth/server/RegistryName.h"
#include "synth/server/Replies.h"
#include "synth/server/ServerCommands.h"
#include "synth/server/SynthArgs.h"

#include <algorithm>
#include <cstdint>

namespace {

// A control named by an argument: an index, or a parameter name whose elements are offsets.
struct ControlName {
    const char* text = nullptr;  // the name as sent; null for an index
    bool resolvable = false;     // false for a name too long to be any parameter's
    int32_t hash = 0;
    int32_t key[8] = {};
    int32_t index = 0;
};

// False when the argument can't be read: a string that the tags announce but the bytes lack.
bool ReadControlName(al_msg_iter& msg, ControlName& control)
{
    if (msg.nextTag('i') != 's') {
        control.index = msg.geti();
        return true;
    }
    control.text = msg.gets();
    if (!control.text)
        return false;
    control.resolvable = RegistryName_ToKey(control.text, control.key);
    if (control.resolvable)
        control.hash = NameHash(control.key);
    return true;
}

// The control index + offset, or -1 when the synth has no such control.
int64_t Position(const Graph* graph, const ControlName& control, int64_t offset)
{
    const int64_t position = int64_t{control.index} + offset;
    return IndexRange_Within(position, 1, graph->mNumControls) ? position : -1;
}

// The offsets below `count` that can name one of the synth's controls, so that a count sent by
// a client never makes a loop longer than the synth's control array. A name's elements are
// looked up from offset 0; an index's run is clipped to the controls and given back as offsets.
struct OffsetRange {
    int64_t first;
    int64_t end;
};

OffsetRange Offsets(const Graph* graph, const ControlName& control, int32_t count)
{
    const int64_t controls = graph->mNumControls;
    if (control.text) {
        const IndexRange run = IndexRange_Clip(0, count, controls);
        return {run.begin, run.end};
    }
    const IndexRange run = IndexRange_Clip(control.index, count, controls);
    return {run.begin - control.index, run.end - control.index};
}

float ControlValue(Graph* graph, const ControlName& control, int64_t offset)
{
    float value = 0.f;
    if (control.text) {
        if (control.resolvable)
            Graph_GetControl(graph, control.hash, control.key, static_cast<uint32_t>(offset), &value);
    } else if (const int64_t position = Position(graph, control, offset); position >= 0) {
        Graph_GetControl(graph, static_cast<uint32_t>(position), &value);
    }
    return value;
}

void SetControl(Graph* graph, const ControlName& control, int64_t offset, float value)
{
    if (control.text) {
        if (control.resolvable)
            Graph_SetControl(graph, control.hash, control.key, static_cast<uint32_t>(offset), value);
    } else if (const int64_t position = Position(graph, control, offset); position >= 0) {
        Graph_SetControl(graph, static_cast<uint32_t>(position), value);
    }
}

enum class BusKind { kControl, kAudio };

void MapControl(Graph* graph, const ControlName& control, int64_t offset, BusKind kind, int32_t bus)
{
    const bool audio = kind == BusKind::kAudio;
    if (control.text) {
        if (!control.resolvable)
            return;
        const uint32_t at = static_cast<uint32_t>(offset);
        if (audio)
            Graph_MapAudioControl(graph, control.hash, control.key, at, bus);
        else
            Graph_MapControl(graph, control.hash, control.key, at, bus);
    } else if (const int64_t position = Position(graph, control, offset); position >= 0) {
        const uint32_t at = static_cast<uint32_t>(position);
        if (audio)
            Graph_MapAudioControl(graph, at, bus);
        else
            Graph_MapControl(graph, at, bus);
    }
}

// bus + offset; a sum past the largest bus number stays there, where it maps nothing.
int32_t BusAt(int32_t bus, int64_t offset)
{
    return static_cast<int32_t>(std::min<int64_t>(int64_t{bus} + offset, INT32_MAX));
}

// What a bus mapping text ("c12", "a3") names. False for a text that maps nothing.
bool ParseMapping(const char* text, BusKind* kind, int32_t* bus)
{
    if (text[0] != 'c' && text[0] != 'a')
        return false;
    *kind = text[0] == 'c' ? BusKind::kControl : BusKind::kAudio;
    *bus = SynthArgs_BusNumber(text + 1);
    return true;
}

// The node itself when it is a synth, else every synth below the group, however deep.
template <class Apply>
void ForEachSynth(Node* node, Apply& apply)
{
    if (!node->mIsGroup) {
        apply(reinterpret_cast<Graph*>(node));
        return;
    }
    Group_ForEachChild(reinterpret_cast<Group*>(node), [&apply](Node* child) { ForEachSynth(child, apply); });
}

template <class Apply>
void ForEachSynth(Node* node, Apply&& apply)
{
    ForEachSynth(node, apply);
}

// "/n_set": one value, one mapping text, or a bracketed array of them for the control. A value is
// read by the float rule: a number of any type by its value, an argument of another type passed
// over whole as 0.0. False when the rest of the message can't be read: the end of the tags (also
// inside an array), or a value of unknown length, which sets nothing.
bool SetValues(Node* node, const ControlName& control, al_msg_iter& msg)
{
    int64_t offset = 0;
    int32_t depth = 0;
    do {
        switch (msg.nextTag('f')) {
        case '[':
            ++msg.tagIndex;  // a bracket has no bytes to read
            ++depth;
            break;
        case ']':
            ++msg.tagIndex;
            --depth;
            break;
        case 0:
            return false;
        case 's': {
            const char* text = msg.gets();
            if (!text)
                return false;
            BusKind kind;
            int32_t bus;
            if (ParseMapping(text, &kind, &bus)) {
                ForEachSynth(node, [&](Graph* graph) { MapControl(graph, control, offset, kind, bus); });
                ++offset;
            }
            break;
        }
        default: {
            // A tag that is no OSC type ends the reading: its value is unknown, so the control keeps
            // its own.
            if (!msg.hasArgs())
                return false;
            const float value = msg.getf();
            ForEachSynth(node, [&](Graph* graph) { SetControl(graph, control, offset, value); });
            ++offset;
            break;
        }
        }
    } while (depth != 0);
    return true;
}

// "/n_setn": up to `count` values or mapping texts for consecutive controls.
bool SetRun(Node* node, const ControlName& control, int32_t count, al_msg_iter& msg)
{
    for (int64_t offset = 0; offset < count && msg.hasArgs(); ++offset) {
        if (msg.nextTag('f') == 's') {
            const char* text = msg.gets();
            if (!text)
                return false;
            BusKind kind;
            int32_t bus;
            if (ParseMapping(text, &kind, &bus))
                ForEachSynth(node, [&](Graph* graph) { MapControl(graph, control, offset, kind, bus); });
        } else {
            const float value = msg.getf();
            ForEachSynth(node, [&](Graph* graph) { SetControl(graph, control, offset, value); });
        }
    }
    return true;
}

// "/n_fill": `count` controls set to one value, then, after a text beginning with "c", mapped
// to consecutive control buses from the text's bus number.
bool Fill(Node* node, al_msg_iter& msg)
{
    ControlName control;
    if (!ReadControlName(msg, control))
        return false;
    const int32_t count = msg.geti();
    const float value = msg.getf();
    ForEachSynth(node, [&](Graph* graph) {
        const OffsetRange offsets = Offsets(graph, control, count);
        for (int64_t offset = offsets.first; offset < offsets.end; ++offset)
            SetControl(graph, control, offset, value);
    });
    if (msg.nextTag('f') != 's')
        return true;
    const char* text = msg.gets();
    if (!text)
        return false;
    if (text[0] == 'c') {
        const int32_t firstBus = SynthArgs_BusNumber(text + 1);
        ForEachSynth(node, [&](Graph* graph) {
            const OffsetRange offsets = Offsets(graph, control, count);
            for (int64_t offset = offsets.first; offset < offsets.end; ++offset)
                MapControl(graph, control, offset, BusKind::kControl, BusAt(firstBus, offset));
        });
    }
    return true;
}

// Reads the command's node and hands it with the reader to `apply`; a missing node is error 2
// and changes nothing.
template <class Apply>
int32_t OnNode(World* world, int32_t size, char* args, Apply apply)
{
    al_msg_iter msg(size, args);
    Node* node = Msg_GetNode(world, msg);
    if (!node)
        return kAL_Err_NodeNotFound;
    apply(node, msg);
    return kAL_Err_None;
}

// "/n_map", "/n_mapa": a control (a name maps its first element) and a bus, while a pair fits.
// "/n_mapn", "/n_mapan" (runs): a control, a first bus and a count, while a triple fits; a first
// bus of -1 ends the mapping of every control of the run.
int32_t MapControls(World* world, int32_t size, char* args, BusKind kind, bool runs)
{
    return OnNode(world, size, args, [kind, runs](Node* node, al_msg_iter& msg) {
        while (msg.hasArgs(runs ? 3 : 2)) {
            ControlName control;
            if (!ReadControlName(msg, control))
                return;
            const int32_t firstBus = msg.geti();
            const int32_t count = runs ? msg.geti() : 1;
            ForEachSynth(node, [&](Graph* graph) {
                const OffsetRange offsets = Offsets(graph, control, count);
                for (int64_t offset = offsets.first; offset < offsets.end; ++offset)
                    MapControl(graph, control, offset, kind, firstBus == -1 ? -1 : BusAt(firstBus, offset));
            });
        }
    });
}

// Calls read(control, count) for each control of a query, with its count when `counted`.
template <class Read>
void ForEachQueried(al_msg_iter msg, bool counted, Read read)
{
    while (msg.hasArgs()) {
        ControlName control;
        if (!ReadControlName(msg, control))
            return;
        read(control, counted ? msg.geti() : 1);
    }
}

void AddControlName(QueryReplyPacket& packet, const ControlName& control)
{
    if (control.text) {
        packet.addtag('s');
        packet.adds(control.text);
    } else {
        packet.addtag('i');
        packet.addi(control.index);
    }
}

void AddValue(QueryReplyPacket& packet, float value)
{
    packet.addtag('f');
    packet.addf(value);
}

// "/s_get" answers "/n_set" with a name or index and a value per control; "/s_getn" answers
// "/n_setn" with a name or index, the count and that many values per run.
int32_t GetControls(World* world, int32_t size, char* args, ReplyAddress* reply, bool counted)
{
    al_msg_iter msg(size, args);
    Graph* graph = Msg_GetGraph(world, msg);
    if (!graph)
        return kAL_Err_NodeNotFound;

    // The tags are counted first: they come before the values in the packet. A count too large
    // for the packet stops at a number that can't fit either, so the packet refuses it.
    int64_t tags = 2;  // ',' and the node ID
    ForEachQueried(msg, counted, [&](const ControlName&, int32_t count) {
        tags = std::min<int64_t>(tags + 2 + (counted ? std::max(count, 0) : 0), kQueryReplyPacketSize);
    });

    QueryReplyPacket packet;
    packet.adds(counted ? "/n_setn" : "/n_set");
    packet.maketags(static_cast<int>(tags));
    packet.addtag(',');
    packet.addtag('i');
    packet.addi(graph->mNode.mID);
    ForEachQueried(msg, counted, [&](const ControlName& control, int32_t count) {
        AddControlName(packet, control);
        if (!counted) {
            AddValue(packet, ControlValue(graph, control, 0));
            return;
        }
        packet.addtag('i');
        packet.addi(count);
        for (int64_t offset = 0; offset < count; ++offset)
            AddValue(packet, ControlValue(graph, control, offset));
    });
    return SendReplyCmd_Send(world, reply, packet.data(), packet.size());
}

} // namespace

int32_t meth_n_set(World* world, int32_t size, char* args, ReplyAddress*)
{
    return OnNode(world, size, args, [](Node* node, al_msg_iter& msg) {
        // A control without a value sets nothing: SetValues finds none.
        while (msg.hasArgs()) {
            ControlName control;
            if (!ReadControlName(msg, control) || !SetValues(node, control, msg))
                return;
        }
    });
}

int32_t meth_n_setn(World* world, int32_t size, char* args, ReplyAddress*)
{
    return OnNode(world, size, args, [](Node* node, al_msg_iter& msg) {
        while (msg.hasArgs()) {
            ControlName control;
            if (!ReadControlName(msg, control))
                return;
            const int32_t count = msg.geti();
            if (!SetRun(node, control, count, msg))
                return;
        }
    });
}

int32_t meth_n_fill(World* world, int32_t size, char* args, ReplyAddress*)
{
    return OnNode(world, size, args, [](Node* node, al_msg_iter& msg) {
        while (msg.hasArgs(3) && Fill(node, msg)) {
        }
    });
}

int32_t meth_n_map(World* world, int32_t size, char* args, ReplyAddress*)
{
    return MapControls(world, size, args, BusKind::kControl, false);
}

int32_t meth_n_mapa(World* world, int32_t size, char* args, ReplyAddress*)
{
    return MapControls(world, size, args, BusKind::kAudio, false);
}

int32_t meth_n_mapn(World* world, int32_t size, char* args, ReplyAddress*)
{
    return MapControls(world, size, args, BusKind::kControl, true);
}

int32_t meth_n_mapan(World* world, int32_t size, char* args, ReplyAddress*)
{
    return MapControls(world, size, args, BusKind::kAudio, true);
}

int32_t meth_s_get(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return GetControls(world, size, args, reply, false);
}

int32_t meth_s_getn(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return GetControls(world, size, args, reply, true);
}
