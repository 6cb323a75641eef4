// Pieces the command-transport tests share: a packet as the ingest callback saw it, byte views of
// text, the subscription categories by name, and a private folder for socket files. (Not the
// shared TempDir class: the transport tests also see the networking tests' helpers, which have
// their own class of that name.)
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "native/transport/IOscTransport.h"
#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"

namespace transport_test {

struct NamedCategory {
  const char* name;
  SubscriptionCategory category;
};
inline constexpr NamedCategory kCategories[] = {
    {"notify", SubscriptionCategory::Notify}, {"link", SubscriptionCategory::Link},
    {"midi", SubscriptionCategory::Midi},     {"gamepad", SubscriptionCategory::Gamepad},
    {"osc", SubscriptionCategory::Osc},
};

struct Received {
  uint32_t callerId;
  std::string text;
};

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint32_t len32(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Waits until `text` has arrived and returns the caller id it came with (0 if it never came).
inline uint32_t CallerOfArrived(al_test::Recorder<Received>& inbox, const std::string& text) {
  EXPECT_TRUE(inbox.wait_for([&](const std::vector<Received>& r) {
    for (const Received& x : r) if (x.text == text) return true;
    return false;
  })) << text;
  for (const Received& x : inbox.snapshot()) if (x.text == text) return x.callerId;
  return 0;
}

class SocketDir {
 public:
  SocketDir() {
    char name[] = "/tmp/al-transport-XXXXXX";
    const char* made = ::mkdtemp(name);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~SocketDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace transport_test
