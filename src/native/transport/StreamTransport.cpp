#include "StreamTransport.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "auralith-osc-net/AlOscStream.h"

namespace {

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Each connection has a reader thread of its own, so the thread knows its connection's first
// packet without a lookup per packet: the connection it has delivered packets of, or 0.
thread_local uint32_t tConnectionDelivered = 0;

// "/sync" with one int argument: address, type tags, then the id big-endian.
constexpr size_t kSyncBytes = 16;
constexpr char kSyncHead[] = "/sync\0\0\0,i\0\0";
constexpr size_t kHeadBytes = kSyncBytes - 4;
static_assert(sizeof kSyncHead - 1 == kHeadBytes);

int32_t int32At(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

// The OSC string at `at` (zero-filled to a multiple of 4) and the offset after it, or nothing.
std::optional<std::pair<std::string_view, size_t>> oscString(const uint8_t* data, size_t len, size_t at) {
  const auto* begin = reinterpret_cast<const char*>(data) + at;
  const void* end = at < len ? std::memchr(begin, 0, len - at) : nullptr;
  if (end == nullptr) return std::nullopt;
  const auto size = static_cast<size_t>(static_cast<const char*>(end) - begin);
  const size_t next = at + ((size + 4) & ~size_t{3});
  if (next > len) return std::nullopt;
  return std::pair{std::string_view(begin, size), next};
}

// The id of a "/sync" that this reply answers: "/synced" id, or "/fail" "/sync" reason id (a
// "/sync" the server could not take, as while its World is rebuilt).
std::optional<int32_t> answeredSyncId(const uint8_t* data, uint32_t len) {
  const auto address = oscString(data, len, 0);
  if (!address) return std::nullopt;
  const auto tags = oscString(data, len, address->second);
  if (!tags) return std::nullopt;
  if (address->first == "/synced" && tags->first == ",i" && tags->second + 4 == len) {
    return int32At(data + tags->second);
  }
  if (address->first != "/fail" || tags->first != ",ssi") return std::nullopt;
  const auto command = oscString(data, len, tags->second);
  if (!command || command->first != "/sync") return std::nullopt;
  const auto reason = oscString(data, len, command->second);
  if (!reason || reason->second + 4 != len) return std::nullopt;
  return int32At(data + reason->second);
}

std::array<uint8_t, kSyncBytes> syncPacket(int32_t id) {
  std::array<uint8_t, kSyncBytes> packet{};
  std::memcpy(packet.data(), kSyncHead, kHeadBytes);
  const auto u = static_cast<uint32_t>(id);
  for (size_t i = 0; i < 4; ++i) packet[kHeadBytes + i] = static_cast<uint8_t>(u >> (24 - 8 * i));
  return packet;
}

}  // namespace

StreamOscTransport::StreamOscTransport() : nextEndSyncId_(std::random_device{}()) {}

StreamOscTransport::~StreamOscTransport() { stop(); }

void StreamOscTransport::initialiseTcp(int tcpPort, const std::string& host) {
  type = kTcp;
  port = tcpPort;
  bindHost = host;
}

void StreamOscTransport::initialiseUds(const std::string& socketPath) {
  type = kUnixStream;
  path = socketPath;
}

void StreamOscTransport::initialisePipe(const std::string& pipePath) {
  type = kPipe;
  path = pipePath;
}

bool StreamOscTransport::start() {
  std::lock_guard<std::mutex> lock(serverMutex_);
  if (server_ != nullptr) return true;
  const auto pathLen = static_cast<uint32_t>(path.size());
  switch (type) {
    case kNone:
      std::fprintf(stderr, "[osc] stream transport started without an endpoint\n");
      return false;
    case kTcp:
      // A negative port must not wrap to a valid one: the stream server refuses anything
      // above 65535.
      server_ = al_osc_tcp_start(this, onPacket, onClosed,
                                 port < 0 ? UINT32_MAX : static_cast<uint32_t>(port),
                                 bytesOf(bindHost), static_cast<uint32_t>(bindHost.size()),
                                 maxConnections, answersOwed);
      if (server_ == nullptr) std::fprintf(stderr, "[osc] failed to bind TCP command port %d\n", port);
      break;
    case kUnixStream:
      server_ = al_osc_uds_stream_start(this, onPacket, onClosed, bytesOf(path), pathLen,
                                        maxConnections, answersOwed);
      if (server_ == nullptr)
        std::fprintf(stderr, "[osc] failed to bind UDS stream socket %s\n", path.c_str());
      break;
    case kPipe:
      server_ = al_osc_pipe_start(this, onPacket, onClosed, bytesOf(path), pathLen, maxConnections);
      if (server_ == nullptr)
        std::fprintf(stderr, "[osc] failed to create named pipe %s\n", path.c_str());
      break;
    default:
      return false;
  }
  return server_ != nullptr;
}

void StreamOscTransport::stop() {
  // Sends from the reply thread wait until the server is gone and then find no server; the
  // readers being joined never take this lock.
  std::lock_guard<std::mutex> lock(serverMutex_);
  if (server_ == nullptr) return;
  al_osc_stream_stop(server_);
  server_ = nullptr;
}

uint16_t StreamOscTransport::boundPort() const {
  std::lock_guard<std::mutex> lock(serverMutex_);
  return server_ != nullptr ? al_osc_stream_port(server_) : 0;
}

void StreamOscTransport::onPacket(void* ctx, uint32_t connId, const uint8_t* data, uint32_t len) {
  auto* self = static_cast<StreamOscTransport*>(ctx);
  if (connId != tConnectionDelivered) {
    tConnectionDelivered = connId;
    if (self->opened) self->opened(connId);
  }
  if (self->ingest) self->ingest(data, len, connId);
}

void StreamOscTransport::onClosed(void* ctx, uint32_t connId) {
  auto* self = static_cast<StreamOscTransport*>(ctx);
  self->subscribers_.unsubscribeEverywhere(connId);
  {
    std::lock_guard<std::mutex> lock(self->endsMutex_);
    self->ends_.erase(connId);
  }
  if (self->closed) self->closed(connId);
}

bool StreamOscTransport::answersOwed(void* ctx, uint32_t connId) {
  auto* self = static_cast<StreamOscTransport*>(ctx);
  // Asked on the connection's reader thread, after its last packet went to ingest.
  if (tConnectionDelivered != connId || !self->ingest) return false;
  bool settled = false;
  {
    std::lock_guard<std::mutex> lock(self->endsMutex_);
    const auto it = self->ends_.find(connId);
    if (it != self->ends_.end()) {
      EndOfStream& end = it->second;
      if (!end.answered) return true;
      if (end.settled) {
        self->ends_.erase(it);
        return false;
      }
      // Every packet of the client has been taken; a bundle it timed for later may not have run.
      if (self->hasTimedPackets && self->hasTimedPackets(connId)) return true;
      settled = true;
    }
  }
  // The first "/sync" follows the client's last packet. Once that is answered and no timed
  // packet of the client waits, one more follows: a bundle that ran after the first was taken
  // gave its answers (and started its loads) before this one is taken, so they come before its
  // answer, after which nothing is owed.
  self->syncForEndOfStream(connId, settled);
  return true;
}

void StreamOscTransport::syncForEndOfStream(uint32_t connId, bool settled) {
  int32_t syncId = 0;
  {
    std::lock_guard<std::mutex> lock(endsMutex_);
    syncId = static_cast<int32_t>(nextEndSyncId_++);
    ends_[connId] = EndOfStream{syncId, false, settled};
  }
  // From this thread, so it queues behind the client's own packets. Refused (a command queue
  // that stays full, a World being rebuilt), its "/fail" answers it the same way.
  const std::array<uint8_t, kSyncBytes> packet = syncPacket(syncId);
  ingest(packet.data(), static_cast<uint32_t>(packet.size()), connId);
}

bool StreamOscTransport::answersTheEndOfStream(uint32_t callerId, const uint8_t* data, uint32_t len) {
  // Most replies are told apart by their first bytes, before any lookup.
  if (len < 8 || (std::memcmp(data, "/synced", 8) != 0 && std::memcmp(data, "/fail\0\0\0", 8) != 0)) return false;
  const std::optional<int32_t> id = answeredSyncId(data, len);
  if (!id) return false;
  std::lock_guard<std::mutex> lock(endsMutex_);
  const auto it = ends_.find(callerId);
  if (it == ends_.end() || it->second.syncId != *id || it->second.answered) return false;
  it->second.answered = true;
  return true;
}

std::optional<uint32_t> StreamOscTransport::clientOf(uint32_t callerId) const {
  if (callerId == 0) return std::nullopt;
  return callerId;
}

bool StreamOscTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  if (data != nullptr && answersTheEndOfStream(callerId, data, len)) return true;
  std::lock_guard<std::mutex> lock(serverMutex_);
  if (callerId == 0 || server_ == nullptr) return false;
  return al_osc_stream_send(server_, callerId, data, len);
}

IOscTransport::NoticeOffer StreamOscTransport::sendNotice(uint32_t callerId, const uint8_t* data,
                                                          uint32_t len) {
  std::lock_guard<std::mutex> lock(serverMutex_);
  if (callerId == 0 || server_ == nullptr) return NoticeOffer::HandedOn;
  return al_osc_stream_send_notice(server_, callerId, data, len) == AL_OSC_STREAM_NOTICE_DROPPED
             ? NoticeOffer::GaveWay
             : NoticeOffer::HandedOn;
}

// Results are ignored: a connection that has gone leaves the lists through onClosed.
void StreamOscTransport::sendToClient(const uint32_t& connId, const uint8_t* data, uint32_t len) {
  send(connId, data, len, false);
}
