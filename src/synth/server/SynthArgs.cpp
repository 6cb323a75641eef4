#include "synth/server/SynthArgs.h"

#include "synth/common/MsgIter.h"
#include "synth/server/Graph.h"
#include "synth/server/RegistryName.h"

#include <cstring>

namespace {

// One control named by a creation argument: an index, or a name whose elements are offsets.
struct ControlRef {
    bool byName = false;
    bool resolvable = true;  // false for a name too long to be any parameter's
    int32_t hash = 0;
    int32_t name[8] = {};
    int32_t index = 0;

    void Set(Graph* graph, int32_t offset, float value) const
    {
        if (byName) {
            if (resolvable)
                Graph_SetControl(graph, hash, name, static_cast<uint32_t>(offset), value);
        } else if (const int64_t position = Position(graph, offset); position >= 0) {
            Graph_SetControl(graph, static_cast<uint32_t>(position), value);
        }
    }

    // A text that is not a bus mapping changes nothing.
    void Map(Graph* graph, int32_t offset, const char* text) const
    {
        if (!text)
            return;
        using MapByIndex = void (*)(Graph*, uint32_t, int32_t);
        using MapByName = void (*)(Graph*, int32_t, const int32_t*, uint32_t, int32_t);
        MapByIndex mapIndex;
        MapByName mapName;
        if (text[0] == 'c') {
            mapIndex = Graph_MapControl;
            mapName = Graph_MapControl;
        } else if (text[0] == 'a') {
            mapIndex = Graph_MapAudioControl;
            mapName = Graph_MapAudioControl;
        } else {
            return;
        }
        const int32_t bus = SynthArgs_BusNumber(text + 1);
        if (byName) {
            if (resolvable)
                mapName(graph, hash, name, static_cast<uint32_t>(offset), bus);
        } else if (const int64_t position = Position(graph, offset); position >= 0) {
            mapIndex(graph, static_cast<uint32_t>(position), bus);
        }
    }

    // index + offset, or -1 when that is no control: a negative index names none, whatever the
    // offset.
    int64_t Position(const Graph* graph, int32_t offset) const
    {
        const int64_t position = int64_t{index} + offset;
        return index >= 0 && position >= 0 && position < graph->mNumControls ? position : -1;
    }
};

// Moves past an array bracket tag, which has no argument bytes.
void SkipTag(al_msg_iter& args)
{
    ++args.tagIndex;
}

// Reads the control that a run of values or a value belongs to: a name, or an index by the
// integer rule. False when no argument is left to name one.
bool ReadControl(al_msg_iter& args, ControlRef& ref)
{
    const char tag = args.nextTag('i');
    if (tag == 0)
        return false;
    if (tag == 's') {
        const char* text = args.gets();
        if (!text)
            return false;
        ref.byName = true;
        ref.resolvable = RegistryName_ToKey(text, ref.name);
        if (ref.resolvable)
            ref.hash = NameHash(ref.name);
        return true;
    }
    ref.index = args.geti();
    return true;
}

// "/s_new": control, then a value, a mapping text or a bracketed array. False ends the reading.
bool ApplyPair(Graph* graph, al_msg_iter& args)
{
    ControlRef ref;
    if (!ReadControl(args, ref))
        return false;
    int32_t offset = 0;
    int32_t depth = 0;
    do {
        switch (args.nextTag('f')) {
        case '[':
            SkipTag(args);
            ++depth;
            --offset;  // the first element gets the current offset
            break;
        case ']':
            SkipTag(args);
            --depth;
            break;
        case 's':
            ref.Map(graph, offset, args.gets());
            break;
        case 0:
            // The end of the tags: a control without a value, or the end of an open array.
            return false;
        default:
            // A tag that is no OSC type ends the reading: its value is unknown, so the control
            // keeps its own.
            if (!args.hasArgs())
                return false;
            ref.Set(graph, offset, args.getf());
            break;
        }
        ++offset;
    } while (depth > 0);
    return true;
}

// "/s_newargs": control, count, then up to count values. False ends the reading.
bool ApplyRun(Graph* graph, al_msg_iter& args)
{
    ControlRef ref;
    if (!ReadControl(args, ref))
        return false;
    const int32_t count = args.geti();
    for (int32_t offset = 0; offset < count && args.hasArgs(); ++offset) {
        if (args.nextTag('f') == 's')
            ref.Map(graph, offset, args.gets());
        else
            ref.Set(graph, offset, args.getf());
    }
    return true;
}

} // namespace

int32_t SynthArgs_BusNumber(const char* digits)
{
    if (*digits == 0)
        return -1;
    int64_t bus = 0;
    for (const char* c = digits; *c >= '0' && *c <= '9'; ++c) {
        bus = bus * 10 + (*c - '0');
        if (bus > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<int32_t>(bus);
}

void SynthArgs_Apply(Graph* graph, al_msg_iter& args, bool pairs)
{
    if (pairs) {
        while (args.hasArgs() && ApplyPair(graph, args)) {
        }
    } else {
        while (args.hasArgs() && ApplyRun(graph, args)) {
        }
    }
}
