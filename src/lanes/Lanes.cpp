/*
 * Resets the three rings as a whole, tells whether output is pending and hands out the layout and
 * base. The reset holds one ring lock at a time and clears the caller shares along with the rings.
 */
#include "lanes/Lanes.h"

#include "StorageBlock.h"
#include "lanes/CallerShare.h"
#include "lanes/HeldAnswers.h"
#include "lanes/IngressRing.h"
#include "lanes/NrtEgressLane.h"
#include "lanes/OutNotices.h"
#include "lanes/OutRing.h"

namespace {

void ResetRing(uint32_t& head, uint32_t& tail, uint32_t& sequence) {
  SharedWord_Store(head, 0);
  SharedWord_Store(tail, 0);
  SharedWord_Store(sequence, 0);
}

}  // namespace

void al_lanes_reset_rings() {
  if (control == nullptr) return;
  {
    AlSpinLockGuard guard(g_ingest_lock);
    ResetRing(control->inHead, control->inTail, control->inSequence);
  }
  {
    AlSpinLockGuard guard(g_nrt_egress_lock);
    ResetRing(control->nrtHead, control->nrtTail, control->nrtSequence);
  }
  AlSpinLockGuard guard(g_out_log_lock);
  ResetRing(control->outHead, control->outTail, control->outSequence);
  g_in_shares.clear();
  g_out_shares.clear();
  g_out_held.clear();
  al_egress_rt_notices_reset();
}

bool al_lanes_egress_pending() {
  if (control == nullptr) return false;
  // The four loads are no common snapshot, so a running writer or drain can outdate the answer at
  // once.
  return SharedWord_Load(control->outHead) != SharedWord_Load(control->outTail) ||
         SharedWord_Load(control->nrtHead) != SharedWord_Load(control->nrtTail);
}

// al_lanes_reset_rings restarts the numbering but leaves lastSeq alone, so drains that should
// start afresh need this call too.
void al_lanes_reset_drains() {
  g_rt_drain_state.lastSeq = -1;
  g_nrt_drain_state.lastSeq = -1;
}

const uint32_t* al_lanes_layout() { return BUFFER_LAYOUT; }

uint8_t* al_lanes_base() { return shared_memory; }
