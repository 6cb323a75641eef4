// The World's notices to its subscribers on the OUT ring: triggers and replies of units, node
// notifications, "/d_removed". Nobody asked for them, and they may come faster than they can be
// sent (synths that trigger at audio rate), so they never take the room whose lack stops the audio
// thread taking commands: they go to the ring only while they leave the answers their part of it,
// wait in order in storage of their own, and what finds that full too is dropped, counted and
// logged. Answers keep the ring and the held answers for themselves, and a command is taken
// whatever notices wait.
//
// A notice is written once for all subscribers and the gateway sends each its copy, so what waits
// does not grow with the subscribers. The gateway learns who they are from the stream itself: a
// list of their caller ids goes before the first notice to others than the one before, so that a
// subscriber hears exactly the notices given while it was subscribed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "StorageLayout.h"

class HeldAnswers;

// The notices that wait for the ring. Audio thread only (and, while no audio thread runs, the
// thread that builds or tears down the World).
extern HeldAnswers g_out_notices;

// The most subscribers one notice can go to.
inline constexpr uint32_t kMostNoticeSubscribers = 256;
// The most of the OUT ring that notices take at once, a quarter: the rest is the answers', and log
// lines, which take only the first half of the ring, still find room beside them.
inline constexpr uint32_t kNoticeRingShare = 0x8000;

// The audio thread's notice of `len` bytes to the `count` subscribers whose caller ids are given
// (in the same order each time while they stay the same). Sent on to the ring when nothing waits
// before it and there is room, else kept behind the others. A notice that finds the storage full
// is dropped for each of its subscribers: counted in `messagesDropped` once for each, sets status
// bit 0 and is told to the gateway (al_egress_rt_notices_lost_take); false. True with no
// subscriber (nothing to send).
bool al_egress_rt_notice(const uint32_t* subscribers, uint32_t count, const void* data, size_t len);

// Writes the waiting notices to the ring, oldest first, as far as the answers leave them room.
// Audio thread, at the start of each block after the held answers.
void al_egress_rt_release_notices();

// The gateway's drain took a notices' record of `len` payload bytes off the ring.
void al_egress_rt_notice_drained(uint32_t len);
// The drain dropped a damaged stretch of the ring, notices with it: the subscribers' list goes
// again before the next notice. Any thread.
void al_egress_rt_notices_ring_dropped();

// Forgets the waiting notices and what the gateway was told (the rings were emptied).
void al_egress_rt_notices_reset();

// Notices dropped (once for each subscriber) since the last call, for the gateway to log. Any thread.
uint64_t al_egress_rt_notices_lost_take();

// Notices the gateway dropped on their way out, `count` in all (once for each subscriber), where a
// subscriber could not take them yet (its transport's queue for it held all that notices may
// take): counted and told as those dropped here are. Any thread.
void al_egress_notices_gave_way(uint32_t count);

// Whether `route` carries notices' records.
constexpr bool al_egress_is_notice_route(uint32_t route) {
  return route == kEgressRouteWorldNotice || route == kEgressRouteWorldSubscribers;
}
