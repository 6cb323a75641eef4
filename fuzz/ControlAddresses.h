// Every address of the control namespaces, for the control fuzz target (which names one by its
// index, so that each is reachable without guessing its spelling) and its seed corpus. The core
// "/clock/" commands appear under each kind of timeline segment.
#pragma once

#include <string>
#include <vector>

namespace control_fuzz {

// Builds one flat table of addresses on the first call and gives every later caller a reference to
// the same one. The clock commands come first, repeated for four segments, then the addresses that
// are listed once. control_fuzz.cpp picks an entry with one input byte modulo the table's size, so
// position matters: reordering or inserting entries makes saved inputs send other messages. That
// byte also sets a ceiling: past 256 entries, the last ones could not be picked.
inline const std::vector<std::string>& ControlAddresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> all;
    static const char* const kClockCore[] = {
        "tempo/set", "tempo/get", "transport/set", "transport/get", "transport/time/get",
        "rpc/beat_at_time", "rpc/phase_at_time", "rpc/time_at_beat", "rpc/beat_phase_at_time",
        "rpc/beat_phase_now", "timelines/get", "start_stop_sync/set", "start_stop_sync/get",
        "enabled/get", "time/now/get", "peers/count/get", "capabilities/get"};
    // The segment is the outer loop, so each one takes 17 consecutive entries and the four fill
    // indices 0 to 67. Index 20, for instance, is segment 1 with command 3:
    // "/clock/link/transport/get".
    for (const char* segment : {"", "link/", "midi/", "midi:keys/"}) {
      for (const char* command : kClockCore) all.push_back(std::string("/clock/") + segment + command);
    }
    // These 77 take indices 68 to 144, which makes 145 in all. A picking byte of 200 wraps to
    // index 55, back among the clock commands, so the first 111 entries answer to two byte values
    // each and the rest to one.
    for (const char* a :
         {"/clock/visibility", "/clock/visibility/get", "/clock/audio/publish/set",
          "/clock/audio/publish/get", "/clock/peer_name/set", "/clock/peer_name/get",
          "/clock/audio/channels/get", "/clock/audio/input/add", "/clock/audio/input/remove",
          "/clock/audio/input/clear", "/clock/audio/input/latency/set", "/clock/audio/sink/add",
          "/clock/audio/sink/remove", "/clock/audio/sinks/get", "/clock/audio/inputs/get", "/clock/reset",
          "/clock/notify/subscribe", "/clock/notify/unsubscribe", "/clock/peers/get", "/clock/xyz",
          "/auralith/notify", "/auralith/notify/unregister", "/auralith/notify/clear", "/auralith/summary",
          "/auralith/devices/list", "/auralith/devices/current", "/auralith/devices/switch",
          "/auralith/devices/reopen", "/auralith/devices/report", "/auralith/devices/mode",
          "/auralith/drivers/list", "/auralith/drivers/switch", "/auralith/inputs/enable",
          "/auralith/record/start", "/auralith/record/stop", "/auralith/clock/offset", "/auralith/xyz",
          "/midi/notify/subscribe", "/midi/notify/unsubscribe", "/midi/clock/beat", "/midi/clock/tick",
          "/midi/clock/sync", "/midi/out/note_on", "/midi/out/note_off", "/midi/out/poly_pressure",
          "/midi/out/control_change", "/midi/out/program_change", "/midi/out/channel_pressure",
          "/midi/out/pitch_bend", "/midi/out/clock", "/midi/out/start", "/midi/out/continue",
          "/midi/out/stop", "/midi/out/sysex", "/midi/out/raw", "/midi/out/enable", "/midi/in/enable",
          "/midi/ports/get", "/midi/ports/list", "/midi/refresh", "/midi/xyz",
          "/gamepad/notify/subscribe", "/gamepad/notify/unsubscribe", "/gamepad/devices/get",
          "/gamepad/devices/list", "/gamepad/enable", "/gamepad/out/rumble", "/gamepad/out/rumble_stop",
          "/gamepad/refresh", "/gamepad/xyz",
          "/osc/notify/subscribe", "/osc/notify/unsubscribe", "/osc/send", "/osc/cue-server/config",
          "/osc/cue-server/cues-on", "/osc/cue-server/loopback", "/osc/xyz"}) {
      all.emplace_back(a);
    }
    return all;
  }();
  return addresses;
}

}  // namespace control_fuzz
