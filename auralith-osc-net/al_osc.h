// UDP side of the networking component: command-port ingress with source addresses, outbound
// datagrams, and the cue server that re-emits OSC from other programs as "/external-osc-cue".
// Flat interface: opaque handles freed only by their stop or destroy function; a function
// given a null handle does nothing; hosts are pointer plus byte length (UTF-8, no terminator);
// buffers handed to a callback are valid only during the call. Callbacks run on the
// component's receive threads, concurrently when two sockets are bound.
#pragma once

#include <cstdint>

extern "C" {

typedef struct AlOsc AlOsc;
typedef struct AlOscIngress AlOscIngress;

// kind 0: broadcast to the subscribers of the owning bridge (the only kind emitted here).
typedef void (*AlOscEmitFn)(void* ctx, int kind, const uint8_t* data, uint32_t len);

// host: the sender's address as text (dotted IPv4, or RFC 5952 IPv6 without brackets or
// zone); port: the sender's UDP port.
typedef void (*AlOscSourceDatagramFn)(void* ctx, const uint8_t* host, uint32_t hostLen, int port,
                                      const uint8_t* data, uint32_t len);

// Binds the UDP command port and starts one "al-osc-ingress" thread per bound socket.
// bindHost null, empty or not UTF-8: IPv4 and IPv6 on all interfaces; an IPv6 literal: that
// address only; anything else is resolved once, here, and the first bindable address is used.
// Null when port is outside 1..65535 or nothing could be bound.
AlOscIngress* al_osc_ingress_start_with_src(void* ctx, AlOscSourceDatagramFn onDatagram, int port,
                                            const uint8_t* bindHost, uint32_t bindHostLen);

// As above on the loopback addresses (or all interfaces), without the source address:
// each datagram goes to emit(ctx, 0, data, len).
AlOscIngress* al_osc_ingress_start(void* ctx, AlOscEmitFn emit, int port, bool loopbackOnly);

// Stops receiving, joins the threads (each within about 100 ms), closes the sockets, frees.
void al_osc_ingress_stop(AlOscIngress* ingress);

// Opens the outbound sockets (IPv4 and IPv6, ephemeral ports); the cue server is off.
// Never null, even when no socket could be opened (sends then do nothing).
AlOsc* al_osc_create(void* ctx, AlOscEmitFn emit);

// Sends one datagram to a numeric IPv4 or IPv6 address. Never resolves names (a name is
// refused with a log line) and never blocks: a datagram the socket cannot take at once is
// dropped and counted.
void al_osc_send(AlOsc* osc, const uint8_t* host, uint32_t hostLen, int port, const uint8_t* data,
                 uint32_t len);

// Sets cues on or off at once, then starts, replaces or (port <= 0) stops the cue server.
// May block for about 100 ms while an old cue server's threads end.
void al_osc_configure(AlOsc* osc, int port, bool loopbackOnly, bool cuesOn);

// Closes the outbound sockets, stops the cue server, frees.
void al_osc_destroy(AlOsc* osc);

}  // extern "C"
