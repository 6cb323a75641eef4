// The engine's device management on the simulated device layer: boot opening by the policy,
// the device queries and the report, the standard-error listing, aggregates and their clean-up.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "native/devices/AggregateDeviceHelper.h"
#include "tests/native/devices/SimulatedDeviceRig.h"
#include "tests/support/ServerProcess.h"

namespace {

using namespace al_device_test;
using namespace corvel::device;
using al_test::intArg;
using al_test::stringArg;

// Gathers the replies only once ".done" has come, so the whole listing is in. Replies left over
// from an earlier listing would be counted as well, so a test that sends the request itself has to
// take its replies away before calling this.
std::vector<std::string> listedNames(SimulatedDeviceRig& rig) {
    rig.send(osc_test::message("/auralith/devices/list"));
    EXPECT_TRUE(rig.waitFor("/auralith/devices/list.done"));
    std::vector<std::string> names;
    for (const auto& m : rig.takeAll("/auralith/devices/list.reply")) names.push_back(stringArg(m, 0));
    return names;
}

// The standard devices are Speakers, Desk 2, Phones and Mic. Phones is on Bluetooth, so the
// expected listing has three names and not four. Mic has no outputs and is listed all the same.
TEST(EngineDevices, BootOpensTheSystemDefaultAndListsWiredDevicesOnly) {
    SimulatedDeviceRig rig;
    addStandardDevices(*rig.platform);
    rig.start();
    rig.stderrText();
    EXPECT_EQ(rig.engine.audioSourceKind(), 1);
    EXPECT_EQ(rig.engine.currentDevice().outputName, "Speakers");
    EXPECT_EQ(rig.engine.deviceMode(), "") << "the system default is followed";
    EXPECT_EQ(listedNames(rig), std::vector<std::string>({"Speakers", "Desk 2", "Mic"}));

    // A second listing, sent by hand because listedNames keeps only the names and this part looks
    // at the other arguments. After the name come the driver, the output count, the input count
    // and then one float for each rate: Speakers with two rates gives 4 + 2 = 6 arguments.
    rig.send(osc_test::message("/auralith/devices/list"));
    const auto first = rig.waitFor("/auralith/devices/list.reply");
    ASSERT_TRUE(first);
    EXPECT_EQ(stringArg(*first, 1), "Simulated");
    EXPECT_EQ(intArg(*first, 2), 2);
    EXPECT_EQ(intArg(*first, 3), 0);
    // The open device is not created again: its rates come from the open device itself.
    ASSERT_EQ(first->args.size(), 6u);
    EXPECT_EQ(first->args[4].f(), 44100.0f);
    EXPECT_EQ(first->args[5].f(), 48000.0f);
    // Runs this listing to its end and throws away the replies still waiting. Otherwise the next
    // listedNames call, which must come back empty, would pick them up.
    ASSERT_TRUE(rig.waitFor("/auralith/devices/list.done"));
    rig.takeAll("/auralith/devices/list.reply");

    // Nothing listed still ends with ".done".
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.listed = false; });
    rig.platform->update("Desk 2", [](SimulatedDevice& d) { d.listed = false; });
    rig.platform->update("Mic", [](SimulatedDevice& d) { d.listed = false; });
    // Phones was not hidden above, so the empty list also shows that a wireless device does not
    // step in when no wired one is left.
    EXPECT_TRUE(listedNames(rig).empty());
}

// Boots once with a rate that Speakers offers and once with one it does not. 44100 is taken as
// asked; 22050 is not offered, so the device stays at 48000, a line says so, and both the reply
// and the engine's configuration carry 48000.
TEST(EngineDevices, CurrentDeviceReportsTheRateReallyUsed) {
    const struct {
        int requested;
        int used;
        // Whether the "not supported" line must appear. The line is looked for in both cases, so a
        // needless warning at 44100 fails the test too.
        bool logged;
    } cases[] = {{44100, 44100, false}, {22050, 48000, true}};
    for (const auto& c : cases) {
        SimulatedDeviceRig rig;
        addStandardDevices(*rig.platform);
        rig.config.sampleRate = c.requested;
        rig.start();
        const std::string err = rig.stderrText();
        const std::string line =
            "[device-setup] requested sr " + std::to_string(c.requested) + " not supported, keeping 48000";
        EXPECT_EQ(err.find(line) != std::string::npos, c.logged) << err;
        rig.send(osc_test::message("/auralith/devices/current"));
        const auto current = rig.waitFor("/auralith/devices/current.reply");
        ASSERT_TRUE(current);
        EXPECT_EQ(stringArg(*current, 0), "Speakers");
        EXPECT_EQ(stringArg(*current, 1), "Simulated");
        ASSERT_EQ(current->args.size(), 6u);
        // The rate travels as a float while the buffer size and channel count are integers, hence
        // the direct std::get, which throws if the argument holds another type.
        EXPECT_EQ(std::get<float>(current->args[2].value), static_cast<float>(c.used));
        EXPECT_EQ(intArg(*current, 3), 128) << "the first buffer size from 128 to 1024";
        EXPECT_EQ(intArg(*current, 4), 2);
        EXPECT_EQ(rig.engine.configuration().sampleRate, c.used) << "the World runs at the device rate";
    }
}

// The flag matches without regard to case and on part of a name: "DESK" opens Desk 2. A match pins
// the device, and the mode then holds the full device name, not the text of the flag. Without a
// match the engine warns, opens the default and goes on following it.
TEST(EngineDevices, HardwareFlagOpensTheMatchingWiredDeviceAndPinsIt) {
    const struct {
        const char* flag;
        const char* opened;
        // An empty mode means that the system default is followed; otherwise it is the name of the
        // pinned device.
        const char* mode;
        bool warned;
    } cases[] = {
        {"desk 2", "Desk 2", "Desk 2", false},
        {"DESK", "Desk 2", "Desk 2", false},
        {"phones", "Speakers", "", true},  // wireless devices are never matched
        {"studio", "Speakers", "", true},
    };
    for (const auto& c : cases) {
        SimulatedDeviceRig rig;
        addStandardDevices(*rig.platform);
        rig.config.outputDevice = c.flag;
        rig.start();
        const std::string err = rig.stderrText();
        EXPECT_EQ(rig.engine.currentDevice().outputName, c.opened) << c.flag;
        EXPECT_EQ(rig.engine.deviceMode(), c.mode) << c.flag;
        // The warning quotes the flag just as it was given, so the text looked for is built from
        // the case's own flag.
        const bool warned = err.find("[device-setup] WARNING: requested output device '" + std::string(c.flag) +
                                     "' not found") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << err;
        if (warned) {
            EXPECT_NE(err.find("    Simulated : Desk 2\n"), std::string::npos) << err;
            EXPECT_EQ(err.find("    Simulated : Phones\n"), std::string::npos) << "only wired outputs: " << err;
        }
    }
}

// Output and input name the same device, so the first attempt opens Desk 2 both ways. When that is
// refused, the engine keeps the requested output and gives up the input: no active input channels
// and an empty input name, rather than a move to another device.
TEST(EngineDevices, FullDuplexFromTheHardwareFlagFallsBackToOutputOnly) {
    for (const bool failing : {false, true}) {
        SimulatedDeviceRig rig;
        addStandardDevices(*rig.platform);
        // The refusal covers Desk 2 as output and input together, so opening it for output alone
        // still works. Its reason must turn up again in the logged line below.
        if (failing) rig.platform->refusePair("Desk 2", "Desk 2", "duplex refused");
        rig.config.outputDevice = "Desk 2";
        rig.config.inputDevice = "Desk 2";
        rig.config.numInputChannels = 2;
        rig.start();
        const std::string err = rig.stderrText();
        const CurrentDeviceInfo cur = rig.engine.currentDevice();
        EXPECT_EQ(cur.outputName, "Desk 2");
        EXPECT_EQ(cur.activeInputChannels, failing ? 0 : 2);
        EXPECT_EQ(cur.inputName, failing ? "" : "Desk 2");
        EXPECT_EQ(err.find("-H full-duplex open of 'Desk 2' failed (duplex refused) \u2014 retrying "
                           "output-only") != std::string::npos,
                  failing)
            << err;
    }
}

// With a wired device present, the engine passes over the wireless default and pins the wired one,
// so the mode becomes "Speakers" although no flag asked for it. With Phones alone it opens Phones
// after all, warns of the silence and keeps the empty mode.
TEST(EngineDevices, AWirelessDefaultIsReplacedByAWiredDeviceWhenThereIsOne) {
    for (const bool wiredPresent : {true, false}) {
        SimulatedDeviceRig rig;
        // The first count is the outputs and the second the inputs: Phones has two outputs and one
        // input, Speakers below has two outputs and none.
        rig.platform->addDevice(scripted("Phones", 2, 1, kTransportBluetooth, {48000}));
        if (wiredPresent) rig.platform->addDevice(scripted("Speakers", 2, 0, kTransportBuiltIn));
        rig.platform->setDefaultOutput("Phones");
        rig.start();
        const std::string err = rig.stderrText();
        EXPECT_EQ(rig.engine.currentDevice().outputName, wiredPresent ? "Speakers" : "Phones");
        EXPECT_EQ(rig.engine.deviceMode(), wiredPresent ? "Speakers" : "");
        EXPECT_NE(err.find(wiredPresent ? "default 'Phones' is wireless; using non-wireless fallback 'Speakers'"
                                        : "opening wireless default may silence audio for ~15 s"),
                  std::string::npos)
            << err;
    }
}

TEST(EngineDevices, WithoutAnyDeviceTheEngineRendersHeadlessAndSaysSo) {
    SimulatedDeviceRig rig;
    rig.start();
    const std::string err = rig.stderrText();
    EXPECT_EQ(rig.engine.getState(), running);
    // The source kind is 2 when the engine renders without a device and 1 when a device is open,
    // as in the boot test.
    EXPECT_EQ(rig.engine.audioSourceKind(), 2);
    EXPECT_NE(err.find("[auralith] warning: no audio device available\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[auralith] no audio device: rendering without one until a device opens\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(rig.engine.currentDevice().outputName, "");
    EXPECT_TRUE(rig.engine.listDevices(true).empty());
    // The number sent comes back in "/synced", which shows that the command path works with no
    // device to drive it.
    rig.send(osc_test::message("/sync", {4}));
    const auto synced = rig.waitFor("/synced");
    ASSERT_TRUE(synced) << "commands are answered";
    EXPECT_EQ(intArg(*synced, 0), 4);
}

TEST(EngineDevices, TheReportBroadcastsFourMessagesToSubscribers) {
    SimulatedDeviceRig rig;
    // The platform must be exchanged before devices are added and the engine is started; devices
    // added to the earlier one would be lost with it.
    rig.platform = std::make_shared<SimulatedDevicePlatform>(std::vector<std::string>{"Simulated", "Other"});
    addStandardDevices(*rig.platform);
    SimulatedDevice again = scripted("Desk 2", 8, 8, kTransportUsb);  // listed by a second driver
    // Same name as the standard Desk 2 but another driver and uid, so the table gets a second
    // group while the plain device lists must still show the name once.
    again.driver = "Other";
    again.uid = "other:Desk 2";
    rig.platform->addDevice(again);
    rig.start();
    rig.stderrText();
    // The report goes out to subscribers, so the subscription has to come before the request.
    rig.subscribe();
    rig.send(osc_test::message("/auralith/devices/report"));
    const auto table = rig.waitFor("/auralith/device-table");
    const auto devices = rig.waitFor("/auralith/devices");
    const auto inputs = rig.waitFor("/auralith/input-devices");
    const auto info = rig.waitFor("/auralith/info");
    ASSERT_TRUE(table && devices && inputs && info);

    // The table opens with the current driver, an empty string and the number of groups. Each
    // group then gives its driver, its entry count and its entries. The 3 for "Simulated" is
    // System Default, Speakers and Desk 2: Phones is wireless and Mic has no outputs.
    EXPECT_EQ(stringArg(*table, 0), "Simulated");
    EXPECT_EQ(stringArg(*table, 1), "");
    EXPECT_EQ(intArg(*table, 2), 2) << "one group per driver";
    EXPECT_EQ(stringArg(*table, 3), "Simulated");
    EXPECT_EQ(intArg(*table, 4), 3) << "the synthetic default and two outputs";
    EXPECT_EQ(stringArg(*table, 5), "System Default");
    EXPECT_EQ(stringArg(*table, 6), "follows-default,synthetic");

    // To clients the followed default is spelled "system", whereas deviceMode() returns an empty
    // string for it.
    EXPECT_EQ(stringArg(*devices, 0), "system");
    EXPECT_EQ(stringArg(*devices, 1), "Speakers");
    // Speakers, Desk 2: a device two drivers list is offered once, as the current driver's.
    ASSERT_EQ(devices->args.size(), 2u + 2u + 1u + 2u + 2u);
    // The nine arguments in order: mode and current output, the two device names, the rate in use,
    // one flag for each device in the same order as the names, and two drivers starting with the
    // current one.
    EXPECT_EQ(stringArg(*devices, 2), "Speakers");
    EXPECT_EQ(stringArg(*devices, 3), "Desk 2");
    EXPECT_EQ(intArg(*devices, 4), 48000);
    EXPECT_EQ(intArg(*devices, 5), 1) << "the open device offers the rate it runs at";
    EXPECT_EQ(intArg(*devices, 6), 1);
    EXPECT_EQ(stringArg(*devices, 7), "Simulated");

    // The current input is empty because Speakers has no inputs. Two names follow the count: Desk
    // 2 once despite its two drivers, and Mic. Phones has an input too but is left out as
    // wireless.
    EXPECT_EQ(stringArg(*inputs, 0), "");
    EXPECT_EQ(intArg(*inputs, 1), 2);
    EXPECT_EQ(stringArg(*inputs, 2), "Desk 2");
    EXPECT_EQ(stringArg(*inputs, 3), "Mic");

    // One search across three lines, so their order and the absence of anything between them are
    // checked as well.
    EXPECT_NE(stringArg(*info, 0).find("Output:      Speakers (2 ch)\nDriver:      Simulated\nSample Rate: 48000 Hz"),
              std::string::npos)
        << stringArg(*info, 0);
    EXPECT_EQ(intArg(*info, 1), 48000);
    EXPECT_EQ(intArg(*info, 2), 128);
}

TEST(EngineDevices, ReportsWithManyLongNamesAreDroppedWithALineNotOverflowed) {
    SimulatedDeviceRig rig;
    addStandardDevices(*rig.platform);
    // Each name is over 300 bytes, so forty of them make more than 12000 bytes, beyond both the
    // 8192 and the 2048 limit. With inputs and outputs on each device, all three lists overflow,
    // while the info text about the current device stays small.
    for (int i = 0; i < 40; ++i) {
        rig.platform->addDevice(scripted("Interface " + std::to_string(i) + std::string(300, 'x'), 2, 2, kTransportUsb));
    }
    rig.start();
    rig.stderrText();
    rig.subscribe();
    rig.send(osc_test::message("/auralith/devices/report"));
    ASSERT_TRUE(rig.waitFor("/auralith/info", 10000ms)) << "what fits still goes out";
    EXPECT_TRUE(rig.sawDebugLine("device-table dropped: exceeds 8192 bytes"));
    EXPECT_TRUE(rig.sawDebugLine("devices dropped: exceeds 8192 bytes"));
    EXPECT_TRUE(rig.sawDebugLine("input-devices dropped: exceeds 2048 bytes"));
    // A short wait is enough for a message that must not come: a report that is too long is left
    // out whole, not sent cut short.
    EXPECT_FALSE(rig.waitFor("/auralith/device-table", 200ms));
    EXPECT_EQ(rig.engine.getState(), running);
}

TEST(EngineDevices, TheStandardErrorListingSitsBetweenItsMarkers) {
    SimulatedDeviceRig rig;
    addStandardDevices(*rig.platform);
    rig.start();
    rig.stderrText();
    // A capture of its own, so that only what printDeviceList writes is compared. googletest
    // allows one stderr capture at a time, so no other may be running here.
    testing::internal::CaptureStderr();
    rig.engine.printDeviceList();
    const std::string err = testing::internal::GetCapturedStderr();
    // Entries read name, driver, outputs, inputs and a four-character transport code, which is why
    // "usb " ends in a blank. Unlike the "/auralith/devices/list" replies, this listing includes
    // the wireless Phones. The current line gives rate, buffer size, active outputs and active
    // inputs. Matching it all as one string fixes the order and lets nothing come between the
    // markers.
    const std::string expected =
        "[audio-devices-start]\n"
        "[audio-device-entry] Speakers|Simulated|2|0|bltn\n"
        "[audio-device-entry] Desk 2|Simulated|8|8|usb \n"
        "[audio-device-entry] Phones|Simulated|2|1|blue\n"
        "[audio-device-entry] Mic|Simulated|0|1|usb \n"
        "[audio-device-current] Speakers|Simulated|48000|128|2|0\n"
        "[audio-device-mode] system\n"
        "[audio-devices-end]\n";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
}

// A device manager's change notice comes on the message thread, which also ends the program at a
// stop: it is answered at once, and the device list is read afresh on the device worker, however
// long the devices take to answer (a JACK server that is stopped may never answer).
TEST(EngineDevices, ADeviceListChangeIsReadOnTheDeviceWorkerNotOnTheThreadThatTellsOfIt) {
    SimulatedDeviceRig rig;
    addStandardDevices(*rig.platform);
    rig.start();
    rig.stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the quiet time after the boot's own opening
    // A scan made on the calling thread would now take at least 1.5 s, well over the 500 ms
    // allowed below, so the bound tells the two cases apart.
    rig.platform->setScanDelay(1500);
    const auto told = std::chrono::steady_clock::now();
    // Calls the listener directly with the engine's own manager as the source, so the time
    // measured is the callback's alone.
    rig.engine.changeListenerCallback(rig.engine.deviceManager.get());
    EXPECT_LT(std::chrono::steady_clock::now() - told, std::chrono::milliseconds(500));
    rig.platform->setScanDelay(0);
    EXPECT_EQ(listedNames(rig), std::vector<std::string>({"Speakers", "Desk 2", "Mic"}));
}

// The reply starts with the current driver and then lists the drivers, so "Simulated" stands there
// twice. "Empty" has no devices and is missing: three arguments for three drivers, one of them
// left out.
TEST(EngineDevices, DriversListNamesTheCurrentDriverFirstThenEveryDriverWithOutputs) {
    SimulatedDeviceRig rig;
    rig.platform = std::make_shared<SimulatedDevicePlatform>(std::vector<std::string>{"Simulated", "Empty", "Other"});
    addStandardDevices(*rig.platform);
    SimulatedDevice other = scripted("Box", 2, 2, kTransportUsb);
    other.driver = "Other";
    rig.platform->addDevice(other);
    rig.start();
    rig.stderrText();
    rig.send(osc_test::message("/auralith/drivers/list"));
    const auto reply = rig.waitFor("/auralith/drivers/list.reply");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->args.size(), 3u);
    EXPECT_EQ(stringArg(*reply, 0), "Simulated");
    EXPECT_EQ(stringArg(*reply, 1), "Simulated");
    EXPECT_EQ(stringArg(*reply, 2), "Other");
}

// The drivers a "/auralith/drivers/list" answers (the current one left out); empty when none came.
std::vector<std::string> listedDrivers(SimulatedDeviceRig& rig) {
    rig.send(osc_test::message("/auralith/drivers/list"));
    const auto reply = rig.waitFor("/auralith/drivers/list.reply", std::chrono::milliseconds(15000));
    // An EXPECT does not leave the function, and an ASSERT cannot be used in one that returns a
    // value, so the loop below tests the reply again before reading it.
    EXPECT_TRUE(reply);
    std::vector<std::string> names;
    // Starts at 1 because argument 0 is the current driver, which comes again in the list itself.
    for (size_t i = 1; reply && i < reply->args.size(); ++i) names.push_back(stringArg(*reply, i));
    return names;
}

// Drivers that take long to walk the system (as a JACK server that is stopped keeps libjack for
// seconds) keep neither listing: each is answered with the last lists, without the device and the
// driver that came meanwhile, well before the walk has ended. The reading goes on, and the lists
// it ends with are the next listing's.
TEST(EngineDevices, AListingWhoseDriversAreSlowIsAnsweredFromTheLastListsAndReadsThemAfreshForTheNext) {
    SimulatedDeviceRig rig;
    rig.platform = std::make_shared<SimulatedDevicePlatform>(std::vector<std::string>{"Simulated", "Other"});
    addStandardDevices(*rig.platform);
    rig.start();
    rig.stderrText();
    // These two listings, made while scans are quick, set the lists that the slow ones must
    // repeat. "Other" has no devices yet, so it is not among the drivers.
    const std::vector<std::string> devices = listedNames(rig);
    ASSERT_EQ(devices, std::vector<std::string>({"Speakers", "Desk 2", "Mic"}));
    ASSERT_EQ(listedDrivers(rig), std::vector<std::string>{"Simulated"});

    SimulatedDevice box = scripted("Box", 2, 2, kTransportUsb);
    box.driver = "Other";
    rig.platform->addDevice(box);
    // Each driver's walk takes 4 s: the readings behind the two listings take 16 s.
    rig.platform->setScanDelay(4000);
    // Box is already on the platform, yet both answers must equal the earlier ones: they come from
    // the last finished reading, not from the one now under way.
    EXPECT_EQ(listedNames(rig), devices);
    EXPECT_EQ(listedDrivers(rig), std::vector<std::string>{"Simulated"});

    rig.platform->setScanDelay(0);
    std::vector<std::string> fresh;
    // Any single listing may still be answered from the old lists, so it is asked again until a
    // fourth name appears or 60 s have passed. If time runs out, the check after the loop fails
    // with the names that did come.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         fresh.size() <= devices.size() && std::chrono::steady_clock::now() < until;) {
        fresh = listedNames(rig);
    }
    EXPECT_EQ(fresh, std::vector<std::string>({"Speakers", "Desk 2", "Mic", "Box"}));
    EXPECT_EQ(listedDrivers(rig), (std::vector<std::string>{"Simulated", "Other"}));
    EXPECT_TRUE(rig.waitForDeviceWork());
}

// Speakers has no inputs, so one input channel has to come from Mic, a second device, and the
// engine joins the two in an aggregate. Clients never see it: they are told the names of the two
// real devices.
TEST(EngineDevices, AnInputOnAnotherDeviceRunsThroughAnAggregateRemovedAtExit) {
    SimulatedDeviceRig rig;
    addStandardDevices(*rig.platform);
    // The two devices get different clock domains before the start, since the boot compares them:
    // 1 against 2 turns drift compensation on.
    rig.platform->update("Speakers", [](SimulatedDevice& d) { d.clockDomain = 1; });
    rig.platform->update("Mic", [](SimulatedDevice& d) { d.clockDomain = 2; });
    rig.config.numInputChannels = 1;
    rig.config.appName = "Auralith";
    rig.start();
    const std::string err = rig.stderrText();
    const std::vector<std::string> aggregates = rig.platform->aggregateNames();
    ASSERT_EQ(aggregates.size(), 1u) << err;
    // rfind with position 0 finds the text only at the very start, so this checks that the name
    // begins with the configured application name and "#".
    EXPECT_EQ(aggregates[0].rfind("Auralith#", 0), 0u) << aggregates[0];
    EXPECT_NE(err.find("[device-setup] booted with aggregate: out='Speakers' in='Mic'"), std::string::npos) << err;
    EXPECT_NE(err.find("different clock domains (1 vs 2), enabling drift comp"), std::string::npos) << err;
    EXPECT_TRUE(AggregateDeviceHelper::driftCompensationEnabled());
    const CurrentDeviceInfo cur = rig.engine.currentDevice();
    EXPECT_EQ(cur.outputName, "Speakers") << "clients see the real devices";
    EXPECT_EQ(cur.inputName, "Mic");
    EXPECT_EQ(cur.activeInputChannels, 1);
    for (const std::string& listed : listedNames(rig)) EXPECT_NE(listed, aggregates[0]);
    // Shut down explicitly, while the rig and its platform still exist, so that the removal of the
    // aggregate can be seen.
    rig.engine.shutdown();
    EXPECT_TRUE(rig.platform->aggregateNames().empty());
}

// The owner's process id is part of an aggregate's uid. The boot removes an aggregate only when
// the uid has the engine's prefix and the process it names is gone; the three devices below are
// one to remove and two to keep.
TEST(EngineDevices, BootRemovesOnlyAggregatesWhoseOwnerIsGone) {
    // A child that has exited names a dead owner; this process stands for a live server.
    const pid_t child = fork();
    // The child leaves by _exit, which runs no exit handlers and flushes no buffers copied from
    // the parent, so the test output is not written twice.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // Until it is waited for, an exited child stays in the process table and its id still counts
    // as existing. Only after this does the id name a dead owner.
    waitpid(child, &status, 0);
    const std::string prefix = std::string(AggregateDeviceHelper::kAggregateUidPrefix) + ".";
    // The live owner is the parent of this test process: a running process that is not the
    // engine's own.
    const pid_t liveOwner = getppid();

    SimulatedDeviceRig rig;
    addStandardDevices(*rig.platform);
    SimulatedDevice dead = scripted("Auralith#7", 2, 1, kTransportAggregate);
    // The uid is the prefix, the owner's process id and a number, joined by dots: a child with id
    // 4321 gives the prefix followed by ".4321.7".
    dead.uid = prefix + std::to_string(child) + ".7";
    SimulatedDevice live = scripted("Auralith#1", 2, 1, kTransportAggregate);
    live.uid = prefix + std::to_string(liveOwner) + ".1";
    SimulatedDevice stranger = scripted("Other#1", 2, 1, kTransportAggregate);
    // An aggregate too, but with a foreign prefix. It must stay, which shows that neither the
    // transport nor the "#1" in the name is enough for removal.
    stranger.uid = "com.example.aggregate.1";
    rig.platform->addDevice(dead);
    rig.platform->addDevice(live);
    rig.platform->addDevice(stranger);
    rig.start();
    const std::string err = rig.stderrText();
    std::vector<std::string> left = rig.platform->aggregateNames();
    // Sorted so that the comparison does not depend on the order in which the platform returns the
    // names.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>({"Auralith#1", "Other#1"}));
    EXPECT_NE(err.find("[device-setup] cleaning up orphaned Auralith aggregate device\n"), std::string::npos);
}

}  // namespace
