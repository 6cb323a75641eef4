#pragma once

// The one way this program includes Ableton Link. Link finds the interfaces it announces and
// listens on through its posix interface scan; this header puts a filter in front of that scan:
// while `ableton::platforms::posix::loopbackOnly()` is set, every address that is not loopback
// (IPv4 127/8 or ::1) is dropped, so Link neither announces nor discovers beyond this machine.
// Link picks the scanner up by name from its platform configuration, so the filtered one must be
// declared before Link's own headers are read; every file that uses Link includes this header
// instead of <ableton/Link.hpp>.

#include <algorithm>
#include <atomic>
#include <vector>

#define ScanIpIfAddrs ScanIpIfAddrsUnfiltered
#include <ableton/platforms/posix/ScanIpIfAddrs.hpp>
#undef ScanIpIfAddrs

namespace ableton {
namespace platforms {
namespace posix {

// Process-wide: Link is visible on loopback interfaces only while it is set. Written by the
// thread that changes the visibility; read by Link's own thread at each interface scan, which
// may still be running when Link has just been disabled, hence atomic.
inline std::atomic<bool>& loopbackOnly() {
    static std::atomic<bool> flag{false};
    return flag;
}

inline bool isLoopbackAddress(const ::asio::ip::address& address) {
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.is_v6() && address.to_v6().is_loopback();
}

// Keeps the order of what it keeps.
inline std::vector<::asio::ip::address> filterLoopbackOnly(std::vector<::asio::ip::address> addrs,
                                                           bool onlyLoopback) {
    if (onlyLoopback) {
        addrs.erase(std::remove_if(addrs.begin(), addrs.end(),
                                   [](const ::asio::ip::address& a) { return !isLoopbackAddress(a); }),
                    addrs.end());
    }
    return addrs;
}

struct ScanIpIfAddrs {
    std::vector<::asio::ip::address> operator()() {
        return filterLoopbackOnly(ScanIpIfAddrsUnfiltered{}(), loopbackOnly().load());
    }
};

}  // namespace posix
}  // namespace platforms
}  // namespace ableton

#include <ableton/Link.hpp>
