// Synthesis commands a cold switch drops (or a server without a World refuses), each with what its
// "/fail" carries besides the reason: the name and, where the command's own failure carries one,
// the number that tells the client which of its loads or syncs failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"

namespace osc_test {

struct DroppedCommand {
  Bytes packet;
  std::string name;
  std::optional<std::int32_t> number;
};

// Packets addressed as most clients send them, with a slash.
inline std::vector<DroppedCommand> droppedCommands() {
  return {
      {message("/b_allocRead", {7, "bank/kick.wav"}), "/b_allocRead", 7},
      {message("/sync", {42}), "/sync", 42},
      {message("/s_new", {"default", 1000, 0, 1}), "/s_new", std::nullopt},
      {message("/n_free", {1000}), "/n_free", std::nullopt},
      {message("/b_write", {3, "out.wav", "wav", "float"}), "/b_write", 3},
      {message("/b_allocRead", {6.0f, "bank/hat.wav"}), "/b_allocRead", 6},
      {untypedMessage("/b_alloc", {5, 1024}), "/b_alloc", 5},
      // "/b_free" fails with its name and reason alone, so a dropped one does too.
      {message("/b_free", {3}), "/b_free", std::nullopt},
      // A command given no number, or a text where the number goes, names nothing more.
      {message("/sync"), "/sync", std::nullopt},
      {message("/b_allocRead", {"bank/kick.wav"}), "/b_allocRead", std::nullopt},
  };
}

}  // namespace osc_test
