/*
 * Installation discards the callback without storing it, so removal holds no state to undo and may
 * be repeated.
 */
#include "native/platform/DefaultOutputNotifier.h"

namespace auralith::platform {

bool LinuxDefaultOutputNotifier::install(std::function<void()> /*onChanged*/) { return false; }

void LinuxDefaultOutputNotifier::remove() {}

}  // namespace auralith::platform
