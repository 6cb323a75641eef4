// Routing of incoming OSC packets by address prefix. The engine host keeps two tables: the
// real-time one, consulted on the audio thread for every packet taken from the IN ring, and the
// control one, consulted on the NRT gateway for the control commands the first one forwarded.
#pragma once

#include <cstddef>
#include <cstdint>

// What every route function receives about the packet in hand. Control handlers read only the
// caller id (to address their replies); the times are set for scheduled events only.
struct DrainCallCtx {
  uint32_t callerId;   // sender of the packet, 0 for none
  int64_t timeTag;     // NTP time of a scheduled event; 0 for a packet taken straight from a ring
  int64_t blockStart;  // NTP time of the current block's first sample for a scheduled event
};

struct OscIngress {
  // True means the packet was taken. ctx points at a DrainCallCtx (or is null).
  using RouteFn = bool (*)(void* user, const void* ctx, const uint8_t* data, size_t len);

  static constexpr size_t kMaxRoutes = 16;
  static constexpr size_t kMaxPrefix = 63;

  struct Route {
    char prefix[64];  // the prefix's bytes, not terminated
    uint64_t length;  // 1..63
    RouteFn fn;
    void* user;
  };

  // Bundles and addresses that match no prefix go here; set by assignment.
  RouteFn defaultFn = nullptr;
  void* defaultUser = nullptr;

  Route routes[kMaxRoutes] = {};
  size_t count = 0;

  // Appends a route; false for a null or empty prefix, one of 64 characters or more, or when
  // every slot is taken. Routes are never removed; a repeated prefix is accepted but only the
  // first registration of it is ever chosen.
  bool registerRoute(const char* prefix, RouteFn fn, void* user);

  // Hands one packet to the route with the longest matching prefix (the first registered among
  // equals), to the default route for bundles and unmatched addresses. Returns the route's
  // answer; false when nothing takes the packet. Reentrant; never allocates.
  bool ingest(const uint8_t* data, size_t len, const void* ctx) const noexcept;

  // Where `ingest` would hand the packet: the route whose prefix it matches, or null for the
  // default route (bundles, unmatched addresses) and for a packet no route could take.
  const Route* routeFor(const uint8_t* data, size_t len) const noexcept;
};
