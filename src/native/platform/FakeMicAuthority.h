#pragma once

#include <atomic>

#include "native/platform/MicPermission.h"

namespace auralith::platform {

// A permission the test decides, changeable while another thread polls it (the user answering the
// permission prompt while the server runs).
class FakeMicAuthority final : public MicAuthority {
public:
    int authorizationStatus() const override { return status.load(); }
    ProcessIdentity processIdentity() const override { return identity; }

    std::atomic<int> status{0};
    ProcessIdentity identity;
};

}  // namespace auralith::platform
