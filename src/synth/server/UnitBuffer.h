#pragma once

// The buffer lookup of buffer-reading units. Numbers below the World's buffer count name World
// buffers; the numbers after them name the synth's local buffers in the order they were made;
// anything else is World buffer 0. A unit keeps the number it looked up last with the buffer it
// found, so an unchanged input costs one comparison.

struct Unit;
struct SndBuf;

// What a unit's remembered number starts as: no input value equals it, so the first lookup is made.
constexpr float kUnitBufferNotLookedUp = -1e9f;

// The buffer for bufNum (a negative number counts as 0). When that number equals rememberedNum,
// rememberedBuf is returned without a lookup; otherwise both are updated. Null only for a World
// that has no buffers at all.
SndBuf* Unit_GetBuffer(Unit* unit, float bufNum, float& rememberedNum, SndBuf*& rememberedBuf);
