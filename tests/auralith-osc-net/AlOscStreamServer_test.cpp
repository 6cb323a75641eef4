#include "auralith-osc-net/AlOscStreamServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "AlOscUdsTestSupport.h"

namespace auralith_osc_net::stream {
namespace {

// Plays back a script of write outcomes; a step with a byte count takes at most that many.
class ScriptedWriter final : public ConnWriter {
 public:
  struct Step {
    size_t maxBytes;
    int error;
  };
  explicit ScriptedWriter(std::vector<Step> script) : script_(std::move(script)) {}

  WriteResult write_some(const uint8_t* data, size_t len) override {
    ++calls;
    if (next_ >= script_.size()) return WriteResult{0, EIO};
    const Step s = script_[next_++];
    if (s.error != 0) return WriteResult{0, s.error};
    const size_t n = std::min(len, s.maxBytes);
    written.insert(written.end(), data, data + n);
    return WriteResult{n, 0};
  }
  void shutdown_both() override {}

  std::vector<uint8_t> written;
  int calls = 0;

 private:
  std::vector<Step> script_;
  size_t next_ = 0;
};

TEST(WriteFrame, RetriesShortWritesAndInterruptionsWithinLimits) {
  constexpr size_t kAll = 1000;
  const std::string eagain = "Resource temporarily unavailable (os error 11)";
  const std::string eintr = "Interrupted system call (os error 4)";
  const struct {
    std::string name;
    std::vector<ScriptedWriter::Step> script;
    std::optional<std::string> error;
    size_t bytesWritten;
  } cases[] = {
      {"one call takes all", {{kAll, 0}}, std::nullopt, 1000},
      {"short writes continue where they stopped", {{1, 0}, {499, 0}, {kAll, 0}}, std::nullopt, 1000},
      {"three interruptions are repeated",
       {{0, EINTR}, {100, 0}, {0, EINTR}, {0, EINTR}, {kAll, 0}}, std::nullopt, 1000},
      {"a fourth interruption in the same frame fails",
       {{0, EINTR}, {0, EINTR}, {100, 0}, {0, EINTR}, {0, EINTR}, {kAll, 0}}, eintr, 100},
      {"a write of zero bytes fails", {{10, 0}, {0, 0}, {kAll, 0}}, "failed to write whole buffer", 10},
      {"a time-out fails with its error text", {{600, 0}, {0, EAGAIN}}, eagain, 600},
  };
  const std::vector<uint8_t> frame = al_test::pattern_bytes(kAll);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer(c.script);
    EXPECT_EQ(write_frame(writer, frame.data(), frame.size()), c.error);
    ASSERT_EQ(writer.written.size(), c.bytesWritten);
    EXPECT_TRUE(std::equal(writer.written.begin(), writer.written.end(), frame.begin()));
  }
}

}  // namespace
}  // namespace auralith_osc_net::stream
