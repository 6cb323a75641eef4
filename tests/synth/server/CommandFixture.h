#pragma once
// A started World driven the way the bridge drives it: every packet goes through the command
// dispatcher with the reply address of one of several callers, and each caller collects what it
// is handed (replies, and notifications once it has registered with "/notify"), read back with
// the oscpack reader. Packets are copied into heap blocks of exactly their size, so the address
// sanitizer sees any read past a message's end.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/synth/common/LogCapture.h"

namespace al_test {

class CommandFixture : public ::testing::Test {
protected:
    // More callers than the World accepts as notification clients, so the limit can be reached.
    static constexpr int kNumCallers = 72;
    static constexpr double kSampleRate = 48000.0;

    void SetUp() override;
    void TearDown() override;

    // Settings of the World built for each test; a test fixture may change them first.
    virtual void Configure(WorldSettings& settings);
    // The size of the engine heap (sample memory), made and zeroed for each World.
    virtual size_t EngineHeapBytes() const { return 64 * 1024 * 1024; }

    // Performs one packet (a message, or a bundle when it begins "#bundle") from the caller.
    // Returns the dispatcher's result for a message, 0 for a bundle.
    int32_t Perform(const osc_test::Bytes& packet, int caller = 0);
    int32_t Perform(std::string_view address, const std::vector<osc_test::Arg>& args = {}, int caller = 0);

    // Everything the caller was handed since the last call, in order of arrival. The queued
    // notifications are handed out first, as the bridge does after the block. A packet the reader can't read appears as a message with the address
    // "unreadable", a bundle as "bundle".
    std::vector<osc_test::Message> Take(int caller = 0);
    // The same, each as its address followed by its arguments, e.g. `/done "/notify" 0 64`.
    std::vector<std::string> TakeText(int caller = 0);

    // One block as the audio thread runs it, with the notifications of the block handed out.
    void RunBlock();

    // The reply address of a caller: distinct port and reply data for each.
    ReplyAddress& Caller(int caller) { return mCallers[caller]; }

    // A SynthDef file as a blob argument.
    static osc_test::Blob DefBlob(const std::vector<synthdef_test::SynthDef>& defs, int32_t version = 2);

    World* world = nullptr;
    LogCapture log;

private:
    static void Collect(ReplyAddress* addr, char* msg, int size);

    ReplyAddress mCallers[kNumCallers]{};
    std::vector<osc_test::Bytes> mInbox[kNumCallers];
};

// A message or bundle as readable text: address, then each argument ("s" quoted).
std::string MessageText(const osc_test::Message& message);

}  // namespace al_test
