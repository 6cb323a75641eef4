// Stream server of the networking component: OSC packets over TCP or Unix stream connections,
// each packet in a frame of a big-endian u32 length (1..262144 accepted) and the payload. A peer
// that ends its stream is still sent what it is owed (AlOscStreamAnswersOwedFn) before its
// connection closes; a peer that resets it, or a failed write, closes it at once.
// Strings are pointer plus byte length (UTF-8, no terminator); handles are freed only by
// al_osc_stream_stop; `data` given to a callback is valid only during the call.
#pragma once

#include <cstdint>

extern "C" {

typedef struct AlOscStream AlOscStream;

// One received payload, on the connection's reader thread.
typedef void (*AlOscStreamPacketFn)(void* ctx, uint32_t connId, const uint8_t* data,
                                    uint32_t len);
// The connection has ended (peer closed, read error, bad frame, failed or overflowing send),
// on its reader thread; never while the server is being stopped.
typedef void (*AlOscStreamClosedFn)(void* ctx, uint32_t connId);
// The peer has ended its stream (it shut its writing side, or closed): whether answers to what
// the connection sent are still owed. Asked on its reader thread after its last packet, and
// again every 10 ms while true; the connection stays open for al_osc_stream_send until false
// (or for at most 60 s), then closes once its queue is written. Without it a connection whose
// peer stopped writing closes once its queue is written.
typedef bool (*AlOscStreamAnswersOwedFn)(void* ctx, uint32_t connId);

// Listens on bindHost:port (bindHost null, empty or not UTF-8 means 0.0.0.0; port 0 lets the
// system choose). At most maxConns connections whose peers still write are served at once (0
// counts as 1); one that arrives while every place is taken waits, unread, in the system's listen
// queue until a place comes free (a connection ends or its peer stops writing), and the log says
// how many waited, at most once a second. Null on failure.
AlOscStream* al_osc_tcp_start(void* ctx, AlOscStreamPacketFn onPacket, AlOscStreamClosedFn onClosed,
                              uint32_t port, const uint8_t* bindHost, uint32_t bindHostLen,
                              uint32_t maxConns, AlOscStreamAnswersOwedFn answersOwed = nullptr);

// Listens on a Unix stream socket file (mode 0600) at path, with maxConns as for TCP. A socket
// file left by a server that is gone is replaced; any other file, or a live socket, makes the
// start fail. Null on failure.
AlOscStream* al_osc_uds_stream_start(void* ctx, AlOscStreamPacketFn onPacket,
                                     AlOscStreamClosedFn onClosed, const uint8_t* path,
                                     uint32_t pathLen, uint32_t maxConns,
                                     AlOscStreamAnswersOwedFn answersOwed = nullptr);

// Named pipes do not exist on this platform: always null.
AlOscStream* al_osc_pipe_start(void* ctx, AlOscStreamPacketFn onPacket, AlOscStreamClosedFn onClosed,
                               const uint8_t* path, uint32_t pathLen, uint32_t maxConns);

// Queues one frame for connection connId and returns at once; the connection's own thread
// writes it. False for a null handle or data, an unknown or closing connection, or a full send
// queue, which drops that connection.
bool al_osc_stream_send(AlOscStream* stream, uint32_t connId, const uint8_t* data, uint32_t len);

// What became of a notice given to al_osc_stream_send_notice.
typedef enum AlOscStreamNotice {
  AL_OSC_STREAM_NOTICE_QUEUED = 0,
  // Dropped for this connection alone: notices give way to answers, and its send queue holds
  // all they may take (half of what closes a connection). The connection stays.
  AL_OSC_STREAM_NOTICE_DROPPED = 1,
  // A null handle or data, an unknown or closing connection.
  AL_OSC_STREAM_NOTICE_NOT_SENT = 2,
} AlOscStreamNotice;

// As al_osc_stream_send, for a message nobody asked for (a notice to a subscriber): one that a
// connection cannot take yet is dropped for it, never the connection.
AlOscStreamNotice al_osc_stream_send_notice(AlOscStream* stream, uint32_t connId, const uint8_t* data,
                                            uint32_t len);

// The bound TCP port; 0 for a null handle and for a Unix-stream server.
uint16_t al_osc_stream_port(const AlOscStream* stream);

// Stops the server, joins all its threads, removes a Unix socket file and frees the handle.
// Null is ignored.
void al_osc_stream_stop(AlOscStream* stream);

}  // extern "C"
