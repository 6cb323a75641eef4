// The stream connections that are open, by caller id. A stream server gives each connection the
// next id and never gives one out again, so an id up to the highest opened that is no open
// connection's belongs to a connection that has ended: what is kept is the open connections, which
// the server's cap bounds, and not the ended ones, whose number only grows.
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
// Whether `callerId` names a connection that has ended. Callers that are no connection (UDP
// senders, the shared-memory peer, no caller) never have. Any thread, the audio thread included:
// no lock, no allocation.
bool connection_has_ended(uint32_t callerId);
// Forgets every connection (the bridge is torn down).
void forget_connections();
