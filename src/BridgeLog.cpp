#include "BridgeLog.h"

#include <algorithm>
#include <cstring>

#include "AudioProcessor.h"
#include "StorageBlock.h"
#include "lanes/NrtEgressLane.h"
#include "lanes/OutRing.h"
#include "synth/common/AlLog.h"

std::atomic<bool> g_nrt_egress_drained{false};

namespace auralith {

size_t buildDebugOsc(const char* text, size_t len, uint8_t* out, size_t capacity) {
  static constexpr char kHead[20] = "/auralith/debug\0,s\0";  // address and type tags, padded
  const size_t used = text ? std::min(len, kDebugTextMax) : 0;
  const size_t total = sizeof kHead + ((used + 4) & ~size_t{3});
  if (out == nullptr || capacity < total) return 0;
  std::memcpy(out, kHead, sizeof kHead);
  if (used > 0) std::memcpy(out + sizeof kHead, text, used);
  std::memset(out + sizeof kHead + used, 0, total - sizeof kHead - used);
  return total;
}

}  // namespace auralith

namespace {

bool BridgeLogSink(const char* text, size_t len) { return emit_debug_osc(text, len); }

// Installed before main so that no line of the synthesis side reaches standard error: before the
// storage block exists lines are dropped, after it they travel on the rings.
const bool kSinkInstalled = (al_log_set_sink(BridgeLogSink), true);

}  // namespace

void BridgeLog_InstallSink() {
  (void)kSinkInstalled;
  al_log_set_sink(BridgeLogSink);
}

bool emit_debug_osc(const char* text, size_t len) {
  if (!memory_initialized.load(std::memory_order_acquire)) return false;
  uint8_t message[auralith::kDebugOscCapacity];
  const size_t length = auralith::buildDebugOsc(text, len, message, sizeof message);
  if (t_on_audio_thread) {
    al_egress_rt_log_write(message, length, AlOutWriter::AudioThread);
  } else if (!g_nrt_egress_drained.load(std::memory_order_acquire)) {
    al_egress_rt_log_write(message, length, AlOutWriter::OtherThread);
  } else {
    al_egress_nrt_log_write(message, length);
  }
  if (PerformanceMetrics* m = metrics) {
    SharedWord_Add(m->debugMessages, 1);
    SharedWord_Add(m->debugBytes, static_cast<uint32_t>(text ? std::min(len, auralith::kDebugTextMax) : 0));
  }
  return true;
}
