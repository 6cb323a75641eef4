// Unix datagram socket of the networking component: one OSC packet per datagram, received on
// a thread of its own together with the sender's socket path, and sent from the same socket to
// any socket path. Strings are pointer plus byte length (UTF-8, no terminator); the handle is
// freed only by al_osc_uds_stop; buffers given to the callback are valid only during the call.
#pragma once

#include <cstdint>

extern "C" {

typedef struct AlOscUds AlOscUds;

// One datagram (at most 65536 bytes; longer ones arrive cut). srcPathLen is 0 when the sender
// is not bound to a path: such a sender is served but cannot be answered.
typedef void (*AlOscUdsDatagramFn)(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen,
                                   const uint8_t* data, uint32_t len);

// Binds a datagram socket at path (socket file mode 0600). A socket file left by a socket that
// is gone is replaced; any other file, or a live socket, makes the start fail. Null on failure.
AlOscUds* al_osc_uds_dgram_start(void* ctx, AlOscUdsDatagramFn onDatagram, const uint8_t* path,
                                 uint32_t pathLen);

// Sends one datagram to the socket bound at path; true when the system took it. A receiver whose
// queue is full is waited for up to half a second; one that stays full fails that send, and
// later sends to it fail at once while its queue is still full. All waits of one socket together
// take at most half a second in any second, and at most 64 stalled receivers are remembered
// (AlOscUdsSendWaits.h).
bool al_osc_uds_dgram_send(AlOscUds* uds, const uint8_t* path, uint32_t pathLen,
                           const uint8_t* data, uint32_t len);

// Stops the receive thread, removes the socket file, closes the socket and frees the handle.
// Null is ignored.
void al_osc_uds_stop(AlOscUds* uds);

}  // extern "C"
