#include "StreamTransport.h"

#include <cstdio>

#include "auralith-osc-net/AlOscStream.h"

namespace {

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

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
                                 maxConnections);
      if (server_ == nullptr) std::fprintf(stderr, "[osc] failed to bind TCP command port %d\n", port);
      break;
    case kUnixStream:
      server_ = al_osc_uds_stream_start(this, onPacket, onClosed, bytesOf(path), pathLen,
                                        maxConnections);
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
  // Each connection has a reader thread of its own, so the thread tells when its connection's
  // first packet comes without a lookup per packet.
  thread_local uint32_t openedOnThisThread = 0;
  if (connId != openedOnThisThread) {
    openedOnThisThread = connId;
    if (self->opened) self->opened(connId);
  }
  if (self->ingest) self->ingest(data, len, connId);
}

void StreamOscTransport::onClosed(void* ctx, uint32_t connId) {
  auto* self = static_cast<StreamOscTransport*>(ctx);
  self->subscribers_.unsubscribeEverywhere(connId);
  if (self->closed) self->closed(connId);
}

std::optional<uint32_t> StreamOscTransport::clientOf(uint32_t callerId) const {
  if (callerId == 0) return std::nullopt;
  return callerId;
}

bool StreamOscTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  std::lock_guard<std::mutex> lock(serverMutex_);
  if (callerId == 0 || server_ == nullptr) return false;
  return al_osc_stream_send(server_, callerId, data, len);
}

// Results are ignored: a connection that has gone leaves the lists through onClosed.
void StreamOscTransport::sendToClient(const uint32_t& connId, const uint8_t* data, uint32_t len) {
  send(connId, data, len, false);
}
