// Who waits for whom when a JACK server goes: no client may be opened in the process until every
// holder of a client of the gone server has let go and the server's last notices are in, since
// libjack frees every client left at the next opening. No server is needed for these.
#include "auralith-midi/JackClients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace jack_clients = auralith_midi::device::jack_clients;

class JackClients : public ::testing::Test {
 protected:
  // The registry is the process's: a loss told here must not hold back the next test's openings.
  void TearDown() override {
    const auto until = Clock::now() + 2 * jack_clients::kLastNoticesDelivered;
    while (!jack_clients::mayOpen() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(jack_clients::mayOpen());
  }
};

TEST_F(JackClients, AGoneServerHoldsOpeningsBackUntilEveryHolderLetGoAndItsLastNoticesAreIn) {
  EXPECT_TRUE(jack_clients::mayOpen());
  jack_clients::Hold device;
  jack_clients::Hold midi;
  EXPECT_TRUE(jack_clients::mayOpen()) << "holds of a running server hold nothing back";

  const auto lost = Clock::now();
  midi.serverGone();
  EXPECT_TRUE(device.lost()) << "libjack frees the clients of the process together: every holder is told";
  EXPECT_TRUE(midi.lost());
  jack_clients::Hold later;
  EXPECT_FALSE(later.lost()) << "a client opened after the loss is on another server";
  EXPECT_FALSE(jack_clients::mayOpen());

  midi.release();
  EXPECT_FALSE(jack_clients::mayOpen()) << "the device still holds its client";
  device.release();
  while (!jack_clients::mayOpen()) std::this_thread::sleep_for(5ms);
  EXPECT_GE(Clock::now() - lost, jack_clients::kLastNoticesDelivered) << "the server's last notices come first";
}

// The holder that cannot close its client (a JUCE device) frees it with the rest of the gone
// server's clients, once the others have let go, or after its time-out all the same.
TEST_F(JackClients, ASweepWaitsForTheOtherHoldersUpToItsTimeOut) {
  jack_clients::Hold device;
  jack_clients::Hold midi;
  device.serverGone();

  std::thread letGo([&] {
    std::this_thread::sleep_for(2 * jack_clients::kLastNoticesDelivered);
    midi.release();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(jack_clients::sweep(device, 10s));
  EXPECT_GE(Clock::now() - start, 2 * jack_clients::kLastNoticesDelivered);
  letGo.join();

  jack_clients::Hold stuck;
  jack_clients::Hold other;
  other.serverGone();
  EXPECT_FALSE(jack_clients::sweep(other, 100ms)) << "a holder that never lets go";
  stuck.release();
  other.release();
  device.release();
}

}  // namespace
