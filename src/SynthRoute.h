// The default route of the real-time table: every packet that is not a control command becomes a
// World command, performed at the sample offset of its time tag, with replies written to the OUT
// ring for the caller that sent it. Audio thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct AL_WalkPace;
struct ReplyAddress;

// The pace of the packet being dispatched (set by `dispatch` for its call), or null: the default
// route walks a bundle as far as it lets. Audio thread only.
extern AL_WalkPace* g_synth_route_pace;

// Performs the packet (a bundle or one message) in the World; always true (also without a World).
// ctx is a DrainCallCtx or null.
bool al_synth_default_route(void* user, const void* ctx, const uint8_t* data, size_t size);

// The reply function of every bridge ReplyAddress: an egress record on the OUT ring, to the
// address's caller (route 0) or, for caller 0 or a null address, to every notify subscriber
// (route 2).
void osc_reply_to_ring_buffer(ReplyAddress* addr, char* msg, int size);

// Fills a ReplyAddress as the default route does: all zero but protocol 2, the ring reply
// function and the caller id as reply data.
void ring_reply(ReplyAddress* addr, uint32_t callerId);

// The caller id a bridge ReplyAddress carries.
uint32_t ring_reply_caller(const ReplyAddress& addr);

// Sets the World's sample and sub-sample offset for a command due at timeTag in the block that
// starts at blockStart (both NTP 32.32), and counts and logs it when it is more than one block
// late.
void synth_apply_offset(long long timeTag, long long blockStart);

// Late commands since the last clear_scheduler; its first, every 100th and (at most) one a second
// are logged.
extern std::atomic<int32_t> late_count;
