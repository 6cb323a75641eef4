// Unix datagram socket of the networking component: one OSC packet per datagram, received on
// a thread of its own together with the sender's socket path, and sent to any socket path.
// Strings are pointer plus byte length (UTF-8, no terminator); the handle is freed only by
// al_osc_uds_stop; buffers given to the callback are valid only during the call.
#pragma once

#include <cstdint>

extern "C" {

typedef struct AlOscUds AlOscUds;

// The largest datagram read whole, as large as a stream frame: a larger one runs nothing (it is
// handed on as too large, counted and logged for the first five and every thousandth).
inline constexpr uint32_t kAlOscUdsLargestDatagram = 262144;

// One datagram, whole (at most kAlOscUdsLargestDatagram bytes). srcPathLen is 0 when the sender
// is not bound to a path: such a sender is served but cannot be answered. srcOwner names the
// socket at srcPath that sent it (another one bound there later is another client): by the time
// of the send, an earlier socket than the one bound there now, or one whose path has no socket
// any more, is uds::kEarlierSocket (AlOscUdsPath.h).
typedef void (*AlOscUdsDatagramFn)(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen,
                                   uint64_t srcOwner, const uint8_t* data, uint32_t len);

// A datagram larger than kAlOscUdsLargestDatagram, not read whole: `size` is its own length and
// `head` its first headLen (kAlOscUdsLargestDatagram) bytes, so that its sender can be told what
// did not run. Nothing of it may run. srcPath and srcOwner as for AlOscUdsDatagramFn.
typedef void (*AlOscUdsTooLargeFn)(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen, uint64_t srcOwner,
                                   const uint8_t* head, uint32_t headLen, uint64_t size);

// A client found gone as it was sent to: its socket closed, or its path taken by another socket.
// Runs on the thread of the send that found it or on the sending thread, never while a send
// waits on it.
typedef void (*AlOscUdsGoneFn)(void* ctx, const uint8_t* path, uint32_t pathLen, uint64_t owner);

// Binds a datagram socket at path (socket file mode 0600). A socket file left by a socket that
// is gone is replaced; any other file, or a live socket, makes the start fail. Null on failure.
// onTooLarge and onGone may be null.
AlOscUds* al_osc_uds_dgram_start(void* ctx, AlOscUdsDatagramFn onDatagram, AlOscUdsTooLargeFn onTooLarge,
                                 AlOscUdsGoneFn onGone, const uint8_t* path, uint32_t pathLen);

// Sends one answer to the socket bound at path without waiting; true when the system took it
// or it waits in the client's own queue (AlOscUdsSenders.h), false when the path names no bound
// socket, another socket than `owner` (a srcOwner; 0: any), or the client's queue has no room
// (it is not reading, or reads more slowly than its answers come; the datagram is dropped,
// counted and logged for the first five and every thousandth). Each client is sent to from a
// socket of its own, not bound to a path; a client whose socket is connected to `path` of this
// socket is sent to from this one.
bool al_osc_uds_dgram_send(AlOscUds* uds, const uint8_t* path, uint32_t pathLen, uint64_t owner,
                           const uint8_t* data, uint32_t len);

// What became of a notice given to al_osc_uds_dgram_send_notice.
typedef enum AlOscUdsNotice {
  AL_OSC_UDS_NOTICE_SENT = 0,  // taken by the system, or waiting in the client's queue
  // Dropped for this client alone: notices give way to answers, and as much waits for it as a
  // client that does not read may have waiting. Not counted here: the caller counts it.
  AL_OSC_UDS_NOTICE_DROPPED = 1,
  // As al_osc_uds_dgram_send's false for any other reason (no socket at the path, ...).
  AL_OSC_UDS_NOTICE_NOT_SENT = 2,
} AlOscUdsNotice;

// As al_osc_uds_dgram_send, for a notice to a subscriber, which gives way to answers: it waits
// only while less than a client that does not read may have waits for the client, and an answer
// that later finds no room drops the oldest notices waiting before it (al_osc_uds_notices_dropped).
AlOscUdsNotice al_osc_uds_dgram_send_notice(AlOscUds* uds, const uint8_t* path, uint32_t pathLen, uint64_t owner,
                                            const uint8_t* data, uint32_t len);

// Datagrams dropped so far because a client did not read or lost its place, or because they
// were too large to read whole, notices apart; 0 for a null handle.
uint64_t al_osc_uds_dropped(const AlOscUds* uds);

// Notices dropped so far after they waited for their client (to make room for its answers, or
// cut with what waits for a client that does not read); 0 for a null handle.
uint64_t al_osc_uds_notices_dropped(const AlOscUds* uds);

// Stops the receive and send threads, removes the socket file, closes the socket and frees the handle.
// Null is ignored.
void al_osc_uds_stop(AlOscUds* uds);

}  // extern "C"
