#include "synth/server/CompletionSlot.h"

#include <cstdio>

CompletionSlot CompletionSlot_Read(al_msg_iter& msg)
{
    CompletionSlot slot;
    if (!msg.tags || !msg.hasArgs())
        return slot;
    if (msg.nextTag() == 'b') {
        slot.bytes = msg.getb(&slot.size);
        if (slot.size <= 0)
            slot.bytes = nullptr;
        return slot;
    }
    slot.passedOver = msg.tagIndex + 1;
    slot.passedOverType = msg.nextTag();
    // The number reader passes over whatever is no number, and takes a number: either way the
    // argument is read and nothing runs of it.
    msg.geti();
    return slot;
}

int32_t CompletionSlot_OptionalInt(al_msg_iter& msg, int32_t defaultValue)
{
    if (msg.tags && msg.nextTag() == 'b')
        return defaultValue;
    return msg.geti(defaultValue);
}

bool CompletionSlot_DescribePassedOver(int32_t passedOver, char passedOverType, char* text, size_t capacity)
{
    if (passedOver <= 0)
        return false;
    // A tag that is no OSC type may be any byte; the text shows only a printable one.
    const char shown = passedOverType > ' ' && passedOverType < 127 ? passedOverType : '?';
    std::snprintf(text, capacity, "tag %d ('%c') is no completion message (a blob): passed over", passedOver, shown);
    return true;
}
