/*
 * Chooses a handler for an OSC packet by comparing registered prefixes with the bytes before the
 * address's first null. Registration fills the table without a lock, so it must not overlap with
 * ingest on another thread.
 */
#include "OscIngress.h"

#include <cstring>

namespace {

constexpr char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

}  // namespace

bool OscIngress::registerRoute(const char* prefix, RouteFn fn, void* user) {
  if (prefix == nullptr || count >= kMaxRoutes) return false;
  const size_t length = std::strlen(prefix);
  if (length == 0 || length > kMaxPrefix) return false;
  Route& route = routes[count];
  std::memcpy(route.prefix, prefix, length);
  route.length = length;
  route.fn = fn;
  route.user = user;
  ++count;
  return true;
}

const OscIngress::Route* OscIngress::routeFor(const uint8_t* data, size_t len) const noexcept {
  if (data == nullptr || len <= 3 || data[0] != '/') return nullptr;
  const void* terminator = std::memchr(data, 0, len);
  if (terminator == nullptr) return nullptr;
  const size_t addressLength = static_cast<size_t>(static_cast<const uint8_t*>(terminator) - data);

  const Route* best = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const Route& route = routes[i];
    // Keeps the comparison inside the address, so a prefix never matches argument bytes.
    if (route.length > addressLength) continue;
    // Only a strictly longer prefix replaces the best: with "/a" and "/a/b" registered, "/a/b/c"
    // gets the second in either order.
    if (best != nullptr && route.length <= best->length) continue;
    if (std::memcmp(route.prefix, data, route.length) == 0) best = &route;
  }
  return best;
}

bool OscIngress::ingest(const uint8_t* data, size_t len, const void* ctx) const noexcept {
  if (data == nullptr || len <= 3) return false;
  // A bundle is never split here: the default route performs it whole, whatever it holds.
  if (len >= sizeof kBundleTag && std::memcmp(data, kBundleTag, sizeof kBundleTag) == 0) {
    return defaultFn != nullptr && defaultFn(defaultUser, ctx, data, len);
  }
  // Needed because routeFor also returns null for a malformed packet, which would otherwise reach
  // the default route.
  if (data[0] != '/' || std::memchr(data, 0, len) == nullptr) return false;
  // A matched route's refusal is final: the default route is not tried after it.
  if (const Route* route = routeFor(data, len)) return route->fn != nullptr && route->fn(route->user, ctx, data, len);
  return defaultFn != nullptr && defaultFn(defaultUser, ctx, data, len);
}
