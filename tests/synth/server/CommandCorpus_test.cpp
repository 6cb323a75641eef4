// Every registered command, fed argument lists that a careless or hostile client could send:
// cut short, mistyped, with tags that announce more than the bytes hold, strings without their
// end, blobs whose length lies, arrays never closed, extreme numbers. Each list is also sent cut
// at every byte. Nothing may crash, read outside the message or leak the World's memory; the
// sanitizer build checks the reads. Afterwards the World still answers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "synth/server/ServerCommands.h"
#include "synth/server/ServerHooks.h"
#include "synth/server/World.h"
#include "tests/support/TempDir.h"
#include "tests/synth/server/CommandFixture.h"

namespace {

using osc_test::Bytes;

// Raw argument bytes, built word by word so that they can be wrong.
class Raw {
public:
    Raw& text(const std::string& s, bool terminated = true)
    {
        mBytes.insert(mBytes.end(), s.begin(), s.end());
        if (terminated) {
            mBytes.push_back(0);
            while (mBytes.size() % 4)
                mBytes.push_back(0);
        }
        return *this;
    }
    Raw& i(int64_t v)
    {
        const auto u = static_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8)
            mBytes.push_back(static_cast<char>(u >> shift));
        return *this;
    }
    Raw& f(float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return i(bits);
    }
    Raw& d(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return i(static_cast<uint32_t>(bits >> 32)).i(static_cast<uint32_t>(bits));
    }
    Raw& blob(const Bytes& b, int64_t declared = -1)
    {
        i(declared < 0 ? static_cast<int64_t>(b.size()) : declared);
        mBytes.insert(mBytes.end(), b.begin(), b.end());
        while (mBytes.size() % 4)
            mBytes.push_back(0);
        return *this;
    }
    Raw& bytes(const Bytes& b)
    {
        mBytes.insert(mBytes.end(), b.begin(), b.end());
        return *this;
    }
    Bytes get() const { return mBytes; }

private:
    Bytes mBytes;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Argument lists that no command should take badly.
std::vector<Bytes> Corpus(const Bytes& definition)
{
    const Bytes sync = osc_test::message("/sync", {9});
    const Bytes nested = osc_test::bundle(1, {osc_test::message("/status"), osc_test::message("/n_free", {-1})});
    return {
        {},
        Raw().text(",").get(),
        Raw().text(",i").get(),                          // an int announced, none there
        Raw().text(",iiii").i(1).get(),                   // three ints missing
        Raw().text(",s").text("unterminated", false).get(),
        Raw().text(",b").i(0x7fffffff).get(),             // a blob far longer than the message
        Raw().text(",b").i(-4).i(0).get(),
        Raw().text(",b").i(12).i(1).get(),                // a blob cut short
        Raw().text(",bb").blob(definition).blob(sync).get(),
        Raw().text(",sb").text("corpus.wav").blob(sync).get(),
        Raw().text(",[ii").i(1).i(2).get(),               // an array never closed
        Raw().text(",[[[[").get(),
        Raw().text(",i[ff]i").i(0).f(1.f).f(2.f).i(3).get(),
        Raw().text(",ffff").f(kNaN).f(kInf).f(-kInf).f(1e30f).get(),
        Raw().text(",iiii").i(-1).i(INT32_MIN).i(INT32_MAX).i(0).get(),
        Raw().text(",iiiiii").i(0).i(1).i(2).i(3).i(4).i(5).get(),
        Raw().text(",iiff").i(1).i(1).f(0.5f).f(1.f).get(),
        Raw().text(",ssss").text("h").text("u").text("x").text("").get(),
        Raw().text(",sisisi").text("ht").i(0).text("x").i(1).text("freq").i(2).get(),
        Raw().text(",isii").i(1).text("x").i(1).i(0).get(),
        Raw().text(",siii").text("x").i(-1).i(0).i(0).get(),
        Raw().text(",isf").i(1).text("x").f(0.5f).get(),
        Raw().text(",iisss").i(0).i(0).text("corpus.wav").text("wav").text("int16").get(),
        Raw().text(",isiiii").i(0).text("corpus.wav").i(-5).i(-1).i(0).i(1).get(),
        Raw().text(",iiiib").i(0).i(1).i(1).i(0).blob(nested).get(),
        Raw().text(",ddhh").d(1e300).d(-1.0).i(-1).i(-1).i(0).i(7).get(),
        Raw().text(",TFNI").get(),
        Raw().text(",iiiiiiiiiiiiiiii", false).get(),     // tags without their end
        Raw().i(1).get(),                                  // untyped words
        Raw().i(0).i(1).i(2).get(),
        Raw().i(-1).i(-1).i(-1).i(-1).get(),
        Raw().i(1).bytes({'x'}).get(),                     // not a whole word
        Raw().text("x").i(2).get(),
    };
}

class CommandCorpusTest : public al_test::CommandFixture {
protected:
    void TearDown() override
    {
        ServerHooks_SetQuit(nullptr, nullptr);
        CommandFixture::TearDown();
    }

    // "x": a synth of one unit, with a control named "freq".
    static Bytes Definition()
    {
        synthdef_test::SynthDef def("x");
        def.addControls({{"freq", {440.f}}, {"amp", {0.1f, 0.2f}}});
        def.addUnit("TestConst", synthdef_test::kAudio, {def.constant(1.f)});
        return synthdef_test::writeFile({def}, 2);
    }

    void Send(const std::string& address, const Bytes& args)
    {
        Bytes message(address.begin(), address.end());
        message.push_back(0);
        while (message.size() % 4)
            message.push_back(0);
        message.insert(message.end(), args.begin(), args.end());
        Perform(message);
    }
};

TEST_F(CommandCorpusTest, EveryCommandSurvivesMalformedArguments)
{
    // Files the commands might write land in a directory of the test's own.
    al_test::TempDir dir;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());

    const Bytes definition = Definition();
    const std::vector<Bytes> corpus = Corpus(definition);
    int commands = 0;
    for (const ServerCommand& command : kServerCommands) {
        if (!command.handler)
            continue;
        ++commands;
        SCOPED_TRACE(command.name);
        const std::string address = std::string("/") + command.name;
        // Something to act on: a definition, a synth, a group, a buffer.
        Send("/d_recv", Raw().text(",b").blob(definition).get());
        Send("/s_new", Raw().text(",siii").text("x").i(1).i(0).i(0).get());
        Send("/g_new", Raw().text(",iii").i(2).i(0).i(0).get());
        Send("/b_alloc", Raw().text(",iii").i(1).i(8).i(1).get());
        for (const Bytes& args : corpus) {
            Send(address, args);
            for (size_t cut = 0; cut < args.size(); ++cut)
                Send(address, Bytes(args.begin(), args.begin() + static_cast<long>(cut)));
        }
        RunBlock();
        for (int caller = 0; caller < 2; ++caller)
            Take(caller);
        log.clear();
    }
    std::filesystem::current_path(previous);
    EXPECT_GT(commands, 1);

    // Still answering, with every failure reply back on.
    world->mDumpOsc = 0;
    Perform("/error", {1});
    Perform("/g_freeAll", {0});
    RunBlock();
    Take();
    EXPECT_EQ(Perform("/sync", {99}), 0);
    EXPECT_EQ(TakeText(), std::vector<std::string>{"/synced 99"});
}

}  // namespace
