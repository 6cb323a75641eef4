#include "UdsDgramTransport.h"

#include <cstdio>
#include <mutex>

#include "auralith-osc-net/AlOscUds.h"

#include "SharedWord.h"
#include "StorageBlock.h"
#include "StorageLayout.h"

UdsDgramOscTransport::UdsDgramOscTransport()
    : SubscribingTransport(Subscribers::Settings{.capacity = kMaxTargets}) {}

UdsDgramOscTransport::~UdsDgramOscTransport() { stop(); }

bool UdsDgramOscTransport::start() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (uds_ != nullptr) return true;
  droppedCounted_ = 0;
  uds_ = al_osc_uds_dgram_start(this, onDatagram, reinterpret_cast<const uint8_t*>(path.data()),
                                static_cast<uint32_t>(path.size()));
  if (uds_ == nullptr) {
    std::fprintf(stderr, "[osc] failed to bind UDS dgram socket %s\n", path.c_str());
    return false;
  }
  return true;
}

void UdsDgramOscTransport::stop() {
  // Sends from the reply thread wait until the socket is gone and then find none; the receive
  // thread being joined never takes this lock.
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (uds_ == nullptr) return;
  al_osc_uds_stop(uds_);
  uds_ = nullptr;
}

void UdsDgramOscTransport::onDatagram(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen,
                                      const uint8_t* data, uint32_t len) {
  auto* self = static_cast<UdsDgramOscTransport*>(ctx);
  const uint32_t callerId =
      self->origins.intern(std::string(reinterpret_cast<const char*>(srcPath), srcPathLen), 0);
  if (self->ingest) self->ingest(data, len, callerId);
}

std::optional<std::string> UdsDgramOscTransport::clientOf(uint32_t callerId) const {
  std::string target;
  int port = 0;
  if (!origins.resolve(callerId, target, port) || target.empty()) return std::nullopt;
  return target;
}

bool UdsDgramOscTransport::sendTo(const std::string& target, const uint8_t* data, uint32_t len) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (uds_ == nullptr || target.empty()) return false;
  const bool sent = al_osc_uds_dgram_send(uds_, reinterpret_cast<const uint8_t*>(target.data()),
                                          static_cast<uint32_t>(target.size()), data, len);
  // What a client that does not read loses is counted with the server's other dropped messages.
  const uint64_t dropped = al_osc_uds_dropped(uds_);
  if (dropped > droppedCounted_ && memory_initialized.load(std::memory_order_acquire) &&
      metrics != nullptr) {
    SharedWord_Add(metrics->messagesDropped, static_cast<uint32_t>(dropped - droppedCounted_));
  }
  droppedCounted_ = dropped;
  return sent;
}

bool UdsDgramOscTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  const std::optional<std::string> target = clientOf(callerId);
  return target && sendTo(*target, data, len);
}

// Results are ignored: a subscriber that is gone or does not read loses the broadcast alone.
void UdsDgramOscTransport::sendToClient(const std::string& target, const uint8_t* data,
                                        uint32_t len) {
  sendTo(target, data, len);
}
