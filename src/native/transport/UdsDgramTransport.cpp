/*
 * Turns datagrams arriving on a Unix socket into commands tagged with a caller id, and sends
 * answers and notices back to the socket that id stands for. Incoming traffic goes from the static
 * callbacks through origins, where path and owner become an id, and on to the owner's functions.
 * Outgoing traffic takes the reverse way: clientOf looks the id up, then sendTo carries an answer
 * or offerNotice a notice. Both hold socketMutex_ while they use the handle and bring the drop
 * counts up to date before releasing it. The path and the callbacks have to be set before start,
 * since the receive thread reads them without a lock.
 */
#include "UdsDgramTransport.h"

#include <cstdio>
#include <mutex>

#include "auralith-osc-net/AlOscUds.h"
#include "lanes/OutNotices.h"

#include "SharedWord.h"
#include "StorageBlock.h"
#include "StorageLayout.h"

UdsDgramOscTransport::UdsDgramOscTransport()
    : SubscribingTransport(Subscribers::Settings{.capacity = kMaxTargets}) {}

// Stopping here ends the callbacks before the members they use, such as origins and ingest, are
// destroyed.
UdsDgramOscTransport::~UdsDgramOscTransport() { stop(); }

bool UdsDgramOscTransport::start() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (uds_ != nullptr) return true;
  droppedCounted_ = 0;
  // The callbacks get this object back as their ctx, so it has to outlive the socket.
  uds_ = al_osc_uds_dgram_start(this, onDatagram, onTooLarge, onGone, reinterpret_cast<const uint8_t*>(path.data()),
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
  // A null handle makes a second stop return early, makes later sends find no socket, and lets
  // start bind again.
  uds_ = nullptr;
}

void UdsDgramOscTransport::onDatagram(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen, uint64_t srcOwner,
                                      const uint8_t* data, uint32_t len) {
  auto* self = static_cast<UdsDgramOscTransport*>(ctx);
  // The owner is part of the key, so two sockets bound one after the other at the same path get
  // different ids. The port is unused here and stays 0, as it must in the lookup in onGone.
  const uint32_t callerId =
      self->origins.intern(std::string(reinterpret_cast<const char*>(srcPath), srcPathLen), 0, srcOwner);
  if (self->ingest) self->ingest(data, len, callerId);
}

void UdsDgramOscTransport::onTooLarge(void* ctx, const uint8_t* srcPath, uint32_t srcPathLen, uint64_t srcOwner,
                                      const uint8_t* head, uint32_t headLen, uint64_t size) {
  auto* self = static_cast<UdsDgramOscTransport*>(ctx);
  // Interned just as in onDatagram, so the refusal reaches the sender under the same id as its
  // ordinary commands.
  const uint32_t callerId =
      self->origins.intern(std::string(reinterpret_cast<const char*>(srcPath), srcPathLen), 0, srcOwner);
  if (self->tooLarge) self->tooLarge(head, headLen, size, callerId);
}

// Can run inside a send that already holds socketMutex_, which is not recursive: neither this
// method nor the closed callback may take that lock, so the callback must not send through this
// transport or stop it.
void UdsDgramOscTransport::onGone(void* ctx, const uint8_t* path, uint32_t pathLen, uint64_t owner) {
  auto* self = static_cast<UdsDgramOscTransport*>(ctx);
  const UdsClient client{std::string(reinterpret_cast<const char*>(path), pathLen), owner};
  // Matching on path and owner leaves a newer socket at the same path subscribed.
  self->subscribers_.unsubscribeEverywhere(client);
  // The synthesis core's notification clients are let go too, so that a client that went away
  // without "/notify 0" is not sent every notice for good.
  const uint32_t callerId = self->origins.find(client.path, 0, owner);
  // The id is looked up with find, not intern, so a client that has no id is not given one as it
  // leaves; 0 means there is none to report.
  if (callerId != 0 && self->closed) self->closed(callerId);
}

std::optional<UdsClient> UdsDgramOscTransport::clientOf(uint32_t callerId) const {
  UdsClient client;
  int port = 0;
  if (!origins.resolve(callerId, client.path, port, &client.owner) || client.path.empty()) return std::nullopt;
  return client;
}

// Needs a live uds_, which both callers check first. The socket reports running totals, so only
// the growth is passed on: with 5 already counted and a total of 8, 3 are added.
void UdsDgramOscTransport::countDropped() {
  // What a client that does not read loses is counted with the server's other dropped messages.
  const uint64_t dropped = al_osc_uds_dropped(uds_);
  if (dropped > droppedCounted_ && memory_initialized.load(std::memory_order_acquire) &&
      metrics != nullptr) {
    SharedWord_Add(metrics->messagesDropped, static_cast<uint32_t>(dropped - droppedCounted_));
  }
  droppedCounted_ = dropped;
  const uint64_t notices = al_osc_uds_notices_dropped(uds_);
  if (notices > noticesCounted_) al_egress_notices_gave_way(static_cast<uint32_t>(notices - noticesCounted_));
  noticesCounted_ = notices;
}

bool UdsDgramOscTransport::sendTo(const UdsClient& target, const uint8_t* data, uint32_t len) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (uds_ == nullptr || target.path.empty()) return false;
  const bool sent = al_osc_uds_dgram_send(uds_, reinterpret_cast<const uint8_t*>(target.path.data()),
                                          static_cast<uint32_t>(target.path.size()), target.owner, data, len);
  // Runs after failed sends too, since a failure may be the very drop to count.
  countDropped();
  return sent;
}

IOscTransport::NoticeOffer UdsDgramOscTransport::offerNotice(const UdsClient& target, const uint8_t* data,
                                                             uint32_t len) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  // With no socket or no path the notice goes nowhere, yet it is not reported as GaveWay, because
  // sendToClient would count that as a notice dropped for a slow reader.
  if (uds_ == nullptr || target.path.empty()) return NoticeOffer::HandedOn;
  const AlOscUdsNotice offered =
      al_osc_uds_dgram_send_notice(uds_, reinterpret_cast<const uint8_t*>(target.path.data()),
                                   static_cast<uint32_t>(target.path.size()), target.owner, data, len);
  countDropped();
  return offered == AL_OSC_UDS_NOTICE_DROPPED ? NoticeOffer::GaveWay : NoticeOffer::HandedOn;
}

// The unnamed last argument is ignored: solicited or not, the message goes out as an answer
// through sendTo.
bool UdsDgramOscTransport::send(uint32_t callerId, const uint8_t* data, uint32_t len, bool) {
  const std::optional<UdsClient> target = clientOf(callerId);
  if (!target) {
    origins.lostAnswer(callerId, "UDS dgram");
    return false;
  }
  return sendTo(*target, data, len);
}

// A GaveWay result goes back to the caller without being counted here, unlike in sendToClient.
IOscTransport::NoticeOffer UdsDgramOscTransport::sendNotice(uint32_t callerId, const uint8_t* data, uint32_t len) {
  const std::optional<UdsClient> target = clientOf(callerId);
  if (!target) {
    origins.lostAnswer(callerId, "UDS dgram");
    return NoticeOffer::HandedOn;
  }
  return offerNotice(*target, data, len);
}

// Has no result to return, so a notice refused on the spot is counted here; those dropped after
// waiting are counted by countDropped.
void UdsDgramOscTransport::sendToClient(const UdsClient& target, const uint8_t* data, uint32_t len) {
  // A subscriber that is gone loses the broadcast alone, and leaves the lists through onGone.
  if (offerNotice(target, data, len) == NoticeOffer::GaveWay) al_egress_notices_gave_way(1);
}
