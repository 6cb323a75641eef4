#include "synth/server/CompletionSlot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"
#include "tests/synth/server/BufferFixture.h"

namespace {

using osc_test::Arg;
using osc_test::Blob;
using osc_test::Message;
using Replies = std::vector<Message>;

// Every command that takes a completion message, sent through the dispatcher: a blob in the slot
// runs, also where the optional numbers before it are left out; an argument of another type there
// runs nothing, and the "/done" names it (where an optional number may stand, it is read as that
// number, as any argument of another type is). The witness completion allocates buffer 20; the 'm'
// argument 00 00 00 20 names command 32, "/b_free", which would free buffer 0.
class CompletionSlotTest : public al_test::BufferFixture {
protected:
    // The answers to the caller, without what "/b_free" tells the host.
    Replies Answers()
    {
        Replies answers = Take();
        std::erase_if(answers, [](const Message& m) { return m.address == "/auralith/buffer/freed"; });
        return answers;
    }

    al_test::TempDir dir;
};

TEST_F(CompletionSlotTest, OnlyABlobRunsAndItRunsAlsoWhereTheOptionalNumbersBeforeItAreLeftOut)
{
    const std::string sound = dir.file("in.wav").string();
    al_test::writeSoundFile(sound, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {0.5f, 0.25f}});
    const std::string defs = dir.file("defs").string();
    std::filesystem::create_directory(defs);
    const synthdef_test::Bytes file = synthdef_test::writeFile({synthdef_test::SynthDef("slot")});
    std::ofstream(defs + "/slot.scsyndef", std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
    const std::string out = dir.file("out.wav").string();

    const struct {
        const char* command;
        std::vector<Arg> before;  // the arguments before the slot
        std::vector<Arg> done;    // the "/done" arguments
        bool slot;                // whether the slot comes next: else an optional number may stand there
    } cases[] = {
        {"/b_alloc", {8, 16}, {"/b_alloc", 8}, false},
        {"/b_alloc", {8, 16, 2}, {"/b_alloc", 8}, true},
        {"/b_allocRead", {8, sound}, {"/b_allocRead", 8}, false},
        {"/b_allocRead", {8, sound, 1}, {"/b_allocRead", 8}, false},
        {"/b_allocRead", {8, sound, 1, 1}, {"/b_allocRead", 8}, true},
        {"/b_allocReadChannel", {8, sound}, {"/b_allocReadChannel", 8}, false},
        {"/b_allocReadChannel", {8, sound, 0, 0, 0}, {"/b_allocReadChannel", 8}, true},
        {"/b_read", {8, sound}, {"/b_read", 8}, false},
        {"/b_read", {8, sound, 0, -1, 0, 0}, {"/b_read", 8}, true},
        {"/b_readChannel", {8, sound}, {"/b_readChannel", 8}, false},
        {"/b_write", {8, out}, {"/b_write", 8}, false},
        {"/b_write", {8, out, "wav", "float", -1}, {"/b_write", 8}, false},
        {"/b_write", {8, out, "wav", "float", -1, 0, 0}, {"/b_write", 8}, true},
        {"/b_free", {8}, {"/b_free", 8}, true},
        {"/b_zero", {8}, {"/b_zero", 8}, true},
        {"/b_close", {8}, {"/b_close", 8}, true},
        {"/d_recv", {DefBlob({synthdef_test::SynthDef("slot")})}, {"/d_recv"}, true},
        {"/d_load", {defs + "/*.scsyndef"}, {"/d_load"}, true},
        {"/d_loadDir", {defs}, {"/d_loadDir"}, true},
    };
    const Blob witness{osc_test::message("/b_alloc", {20, 3})};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(Message{c.command, c.before}));
        MakeBuffer(0, 1, 4);
        MakeBuffer(8, 1, 2);
        MakeBuffer(20, 1, 1);

        std::vector<Arg> args = c.before;
        args.push_back(witness);
        Perform(c.command, args);
        EXPECT_EQ(Answers(), (Replies{{"/done", {"/b_alloc", 20}}, {"/done", c.done}})) << "the blob runs";
        EXPECT_EQ(world->mBuffers[20].frames, 3);

        args = c.before;
        args.push_back(osc_test::Midi{0x00000020u});
        Perform(c.command, args);
        // Where an optional number may stand, the 'm' argument is read as that number's default.
        std::vector<Arg> done = c.done;
        if (c.slot)
            done.push_back("tag " + std::to_string(args.size()) + " ('m') is no completion message (a blob): passed over");
        EXPECT_EQ(Answers(), (Replies{{"/done", done}})) << "the 'm' argument runs nothing";
        EXPECT_EQ(world->mBuffers[0].frames, 4) << "buffer 0 is not freed";
    }
}

}  // namespace
