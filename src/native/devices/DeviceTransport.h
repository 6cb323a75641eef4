#pragma once

#include <cstdint>
#include <string>

// The transport kinds of audio devices that the device policy cares about, as four-character
// codes (first character in the most significant byte). 0 means unknown.
namespace corvel::device {

constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr uint32_t kTransportAirPlay = fourCharCode("airp");
constexpr uint32_t kTransportBluetooth = fourCharCode("blue");
constexpr uint32_t kTransportBluetoothLE = fourCharCode("blea");
constexpr uint32_t kTransportContinuity = fourCharCode("ccwd");
constexpr uint32_t kTransportAggregate = fourCharCode("grup");
constexpr uint32_t kTransportVirtual = fourCharCode("virt");
constexpr uint32_t kTransportBuiltIn = fourCharCode("bltn");
constexpr uint32_t kTransportUsb = fourCharCode("usb ");

// AirPlay, Bluetooth, Bluetooth LE and Continuity Capture: devices whose link may silence audio
// while it negotiates, and that are never offered to clients.
constexpr bool isWirelessTransport(uint32_t type) {
    return type == kTransportAirPlay || type == kTransportBluetooth ||
           type == kTransportBluetoothLE || type == kTransportContinuity;
}

// The wireless kinds and aggregate devices themselves: never combined with another device.
constexpr bool isNonAggregableTransport(uint32_t type) {
    return isWirelessTransport(type) || type == kTransportAggregate;
}

// "unknown" for 0, else the code's characters, most significant byte first, ending early at a
// zero byte.
std::string transportTypeString(uint32_t type);

}  // namespace corvel::device
