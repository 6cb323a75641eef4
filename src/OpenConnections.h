// The stream connections that are open, by caller id, and the callers that have ended. A stream
// server gives each connection the next id and never gives one out again, so an id up to the
// highest opened that is no open connection's belongs to a connection that has ended: what is kept
// is the open connections, which the server's cap bounds, and not the ended ones, whose number only
// grows. A datagram client found gone is no connection: the latest ones are remembered.
#pragma once

#include <cstddef>
#include <cstdint>

// Places for open connections: twice the largest connection cap, so that connections the server
// has let go of and whose end is still on its way to this table never leave a new one without a
// place.
inline constexpr size_t kOpenConnectionPlaces = 2048;

// The connection with caller id `callerId` is open (told before its first command is passed on);
// telling it again changes nothing. Any thread.
void connection_opened(uint32_t callerId);
// The connection with caller id `callerId` has ended. Any thread.
void connection_closed(uint32_t callerId);

// Ended callers remembered, by id modulo this: ids are given out in order, so these are the latest
// ones.
inline constexpr size_t kRememberedEnds = 4096;
// The caller `callerId` has ended: its connection closed (as connection_closed closes it), or a
// Unix datagram client was found gone. True the first time; false when it was told before and is
// still remembered, as a client found gone by every notice on its way to it is told again and
// again. Any thread: no lock, no allocation.
bool caller_ended(uint32_t callerId);

// Whether `callerId` names a caller that has ended: a connection that closed, or a caller told
// ended (caller_ended) that is still remembered. UDP senders, the shared-memory peer and no caller
// never have. Any thread, the audio thread included: no lock, no allocation.
bool connection_has_ended(uint32_t callerId);
// Forgets every connection (the bridge is torn down).
void forget_connections();
