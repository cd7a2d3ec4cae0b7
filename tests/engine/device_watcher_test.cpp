// The device watcher, on either backend. Built twice: against the simulation (unit) and against
// the private PulseAudio server (e2e); CALMORA_TEST_BACKEND names the backend.
#include "engine/calmora_devices.h"
#include "engine/devices.h"

#include "platform/audio/sim_audio_system.h"
#include "platform/audio/test_audio_rig.h"
#include "test_main_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace calmora::audio;
using namespace calmora::audio::testing;
using calmora::testing::TestMainQueue;

namespace {

// Events as the application sees them, on the main queue.
struct Events {
    // Kept in order of arrival. Tests clear it between steps, so a check covers what came since
    // the last clear, not the whole test.
    std::vector<int> got;
    // The context must be the Events object handed to calmora_watch_start, and that object has to
    // outlive its registration.
    static void callback(void* context, int event) {
        static_cast<Events*>(context)->got.push_back(event);
    }
    bool has(int event) const { return std::find(got.begin(), got.end(), event) != got.end(); }
    // The emptiness check matters because std::all_of is true for an empty range. For event 1, {1,
    // 1} passes, while {} and {1, 2} fail.
    bool only(int event) const {
        return !got.empty() &&
               std::all_of(got.begin(), got.end(), [&](int e) { return e == event; });
    }
};

class Watcher : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        std::string whyNot;
        rig = AudioRig::create(GetParam(), whyNot);
        // GTEST_SKIP returns from SetUp, so no audio system is installed and the test body does
        // not run. TearDown still runs, with a null rig.
        if (!rig) GTEST_SKIP() << whyNot;
        setCurrentAudioSystem(rig->system());
    }
    void TearDown() override {
        // This comes before the drain: the callback is looked up when an item runs, so items
        // already posted are dropped as well and cannot reach an Events object that is going away.
        calmora_watch_start(nullptr, nullptr, ""); // later events of this test are dropped
        if (rig) rig->settle();
        queue.drain();
        rig.reset();
        setCurrentAudioSystem(nullptr);
    }
    // Everything the backend has seen so far has reached the main queue and run.
    void settleAndDrain() {
        // The order matters: settling lets the backend post its items, draining runs them. The
        // other way round, the latest items would stay in the queue and leak into the next step.
        rig->settle();
        queue.drain();
    }
    // Null when the system is not the simulation, so callers must test the result before asking
    // for listener counts. The rig's system keeps ownership.
    SimulatedSystem* sim() const { return dynamic_cast<SimulatedSystem*>(rig->system().get()); }

    TestMainQueue queue;
    std::unique_ptr<AudioRig> rig;
    Events events;
};

TEST_P(Watcher, ListsTheTestMicrophonesAndHidesTheVirtualDevices) {
    char* raw = calmora_input_devices_json();
    ASSERT_NE(raw, nullptr);
    const std::string text = raw;
    // The caller has to release the returned string. It is copied and freed at once, before the
    // assertions below can leave the test early.
    calmora_free_string(raw);
    // Builds the exact text of one list entry, so key order and the absence of spaces count too.
    // For the 44k microphone it ends in "sampleRate":44100,"channels":2}.
    const auto entry = [&](const char* uid, const char* name, bool isDefault, bool builtIn,
                           int rate, int channels) {
        return "{\"id\":" + std::to_string(rig->idOf(uid)) + ",\"uid\":\"" + uid +
               "\",\"name\":\"" + name + "\",\"isDefault\":" + (isDefault ? "true" : "false") +
               ",\"isBuiltIn\":" + (builtIn ? "true" : "false") +
               ",\"sampleRate\":" + std::to_string(rate) +
               ",\"channels\":" + std::to_string(channels) + "}";
    };
    // The server's order is the order of ids. A neighbouring test may have reloaded a microphone
    // (giving it a higher id) or left devices behind, so only the relative order is fixed.
    struct Listed {
        DeviceId id;
        std::string json;
    };
    std::vector<Listed> listed = {
        {rig->idOf(kMic48), entry(kMic48, "Test Microphone 48k", true, false, 48000, 1)},
        {rig->idOf(kMic44), entry(kMic44, "Test Microphone 44k", false, false, 44100, 2)},
        {rig->idOf(kBuiltIn), entry(kBuiltIn, "Built-in Microphone", false, true, 48000, 1)},
    };
    std::sort(listed.begin(), listed.end(),
              [](const Listed& a, const Listed& b) { return a.id < b.id; });
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '[');
    std::size_t previous = 0;
    for (const Listed& device : listed) {
        const std::size_t at = text.find(device.json);
        // This has to stop the test: npos is the largest size_t, so a missing device would pass
        // the position check that follows.
        ASSERT_NE(at, std::string::npos) << device.json << " missing from " << text;
        // Each search starts at the beginning of the text, so growing positions prove the order of
        // ids while still allowing other devices in between.
        EXPECT_GE(at, previous) << text;
        previous = at;
    }
    EXPECT_EQ(text.find("com.calmora."), std::string::npos) << text;
    EXPECT_EQ(text.find("_feed"), std::string::npos) << "outputs are not microphones: " << text;
    EXPECT_EQ(text.back(), ']');
    EXPECT_EQ(calmora_default_input_device(), rig->idOf(kMic48));
    // Hidden from the list does not mean unknown: the bridge must still be found by its uid.
    EXPECT_EQ(calmora_device_for_uid(kBridge), rig->idOf(kBridge));
}

TEST_P(Watcher, DeviceListAndDefaultInputChangesPostEvent1) {
    calmora_watch_start(&Events::callback, &events, kVirtualMic);
    settleAndDrain();
    const std::string uid = rig->uniqueUid("listed");
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The steps build on each other and must run in this order. The last two undo the first two,
    // leaving the default input and the device list as they were.
    const Case cases[] = {
        {"a microphone arrives", [&] { rig->addInput(uid, "Arriving", 48000, 1, false); }},
        {"the default input changes", [&] { rig->setDefaultInputExternally(kMic44); }},
        {"the default input changes back", [&] { rig->setDefaultInputExternally(kMic48); }},
        {"a microphone leaves", [&] { rig->removeInput(uid); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.got.clear();
        c.change();
        ASSERT_TRUE(queue.runUntil([&] { return events.has(1); }));
        // The wait ends at the first event 1. Settling afterwards collects the stragglers, so an
        // event of another kind is caught too; the number of 1s is left open.
        settleAndDrain();
        EXPECT_TRUE(events.only(1)) << ::testing::PrintToString(events.got);
    }
}

TEST_P(Watcher, ARecorderOnTheVirtualMicrophonePostsEvent2) {
    calmora_watch_start(&Events::callback, &events, kVirtualMic);
    settleAndDrain();
    const std::uint32_t mic = calmora_device_for_uid(kVirtualMic);
    ASSERT_NE(mic, 0u);
    EXPECT_FALSE(calmora_device_is_running_somewhere(mic));

    rig->openRecorder(kVirtualMic);
    ASSERT_TRUE(queue.runUntil([&] { return events.has(2); }));
    EXPECT_TRUE(calmora_device_is_running_somewhere(mic));

    // Without this, the event from opening the recorder would satisfy the wait for the one from
    // closing it.
    events.got.clear();
    rig->closeRecorder(kVirtualMic);
    ASSERT_TRUE(queue.runUntil([&] { return events.has(2); }));
    EXPECT_FALSE(calmora_device_is_running_somewhere(mic));
    settleAndDrain();
    EXPECT_TRUE(events.only(2)) << ::testing::PrintToString(events.got);
}

TEST_P(Watcher, TheEnginesInputDeviceGoingAwayOrChangingPostsEvent3) {
    calmora_watch_start(&Events::callback, &events, kVirtualMic);
    struct Case {
        const char* what;
        bool rateChange;
    };
    for (const Case c : {Case{"its rate changes", true}, Case{"it goes away", false}}) {
        SCOPED_TRACE(c.what);
        const std::string uid = rig->uniqueUid("engine_input");
        rig->addInput(uid, "Engine Input", 48000, 1, false);
        settleAndDrain();
        const std::uint32_t device = calmora_device_for_uid(uid.c_str());
        ASSERT_NE(device, 0u);
        calmora::WatchInputDevice(device, true);
        events.got.clear();
        if (c.rateChange) {
            if (!rig->changeRate(uid, 44100)) {
                // The watch ends before the device is removed, so this cleanup is not itself a
                // loss of the engine's input.
                calmora::WatchInputDevice(device, false);
                rig->removeInput(uid);
                continue; // the server cannot change a device's rate
            }
        } else {
            rig->removeInput(uid);
        }
        ASSERT_TRUE(queue.runUntil([&] { return events.has(3); }));
        // In the removal case this id belongs to a device that is already gone.
        calmora::WatchInputDevice(device, false);
        if (c.rateChange) {
            // Once the engine let go of the device, its changes are no business of event 3.
            rig->changeRate(uid, 48000);
            settleAndDrain();
            // Drops what the watched phase and the return to 48000 left behind. The step to 32000
            // is then a real change that must stay silent.
            events.got.clear();
            rig->changeRate(uid, 32000);
            settleAndDrain();
            EXPECT_FALSE(events.has(3));
            rig->removeInput(uid);
        }
    }
}

TEST_P(Watcher, StartingTwiceInstallsOnceAndTheSecondCallbackGetsLaterEvents) {
    Events first;
    calmora_watch_start(&Events::callback, &first, kVirtualMic);
    calmora_watch_start(&Events::callback, &events, kVirtualMic);
    settleAndDrain();
    first.got.clear();
    events.got.clear();
    // Listeners can be counted only in the simulation. On the other backend, the exact event list
    // at the end of the test has to reveal a double installation.
    if (SimulatedSystem* s = sim()) {
        EXPECT_EQ(s->listenerCount(kSystemObject, {Property::Devices}), 1u);
        EXPECT_EQ(s->listenerCount(kSystemObject, {Property::DefaultInputDevice}), 1u);
        EXPECT_EQ(s->listenerCount(rig->idOf(kVirtualMic), {Property::IsRunningSomewhere}), 1u);
    }
    rig->setDefaultInputExternally(kMic44);
    // Settling between the two changes keeps them apart, so exactly two events are due; listeners
    // installed twice would give four.
    settleAndDrain();
    rig->setDefaultInputExternally(kMic48);
    settleAndDrain();
    EXPECT_TRUE(first.got.empty()) << ::testing::PrintToString(first.got);
    EXPECT_EQ(events.got, (std::vector<int>{1, 1})) << "one event per change, not one per start";
}

TEST_P(Watcher, RefreshFollowsTheMicrophoneOnceItAppears) {
    const std::string uid = rig->uniqueUid("late_mic");
    calmora_watch_start(&Events::callback, &events, uid.c_str());
    rig->addInput(uid, "Late Microphone", 48000, 1, false);
    settleAndDrain();

    rig->openRecorder(uid); // nobody listens to it yet
    settleAndDrain();
    rig->closeRecorder(uid);
    settleAndDrain();
    EXPECT_FALSE(events.has(2));

    // Takes no uid: it looks again for the one given at the start, which named no device then.
    calmora_watch_refresh();
    events.got.clear();
    rig->openRecorder(uid);
    // EXPECT rather than ASSERT, so that the recorder and the microphone are cleaned up even after
    // a failure.
    EXPECT_TRUE(queue.runUntil([&] { return events.has(2); }));
    rig->closeRecorder(uid);
    rig->removeInput(uid);
}

TEST_P(Watcher, TheCallbackIsReadWhenTheItemRunsNotWhenItIsPosted) {
    Events earlier;
    calmora_watch_start(&Events::callback, &earlier, kVirtualMic);
    settleAndDrain();
    rig->setDefaultInputExternally(kMic44);
    rig->settle(); // posted, not yet run
    calmora_watch_start(&Events::callback, &events, kVirtualMic);
    // The item was posted under the first callback but runs under the second, which must receive
    // it, exactly once.
    queue.drain();
    EXPECT_TRUE(earlier.got.empty());
    EXPECT_EQ(events.got, std::vector<int>{1});
}

TEST_P(Watcher, EventsBeforeACallbackIsRegisteredAreDropped) {
    calmora_watch_start(nullptr, nullptr, kVirtualMic);
    settleAndDrain();
    rig->setDefaultInputExternally(kMic44);
    rig->openRecorder(kVirtualMic);
    settleAndDrain();
    calmora_watch_start(&Events::callback, &events, kVirtualMic);
    // Gives a wrongly kept event the chance to show up: dropped means not replayed to a callback
    // registered later.
    settleAndDrain();
    EXPECT_TRUE(events.got.empty()) << ::testing::PrintToString(events.got);

    // The same registration now has to deliver, which shows that the silence above came from the
    // missing callback and not from missing listeners.
    rig->closeRecorder(kVirtualMic);
    EXPECT_TRUE(queue.runUntil([&] { return events.has(2); }));
    rig->setDefaultInputExternally(kMic48);
    EXPECT_TRUE(queue.runUntil([&] { return events.has(1); }));
}

// One backend per build, so each test runs once per binary, with the backend's name as its suffix
// instead of an index.
INSTANTIATE_TEST_SUITE_P(, Watcher, ::testing::Values(CALMORA_TEST_BACKEND),
                         [](const auto& param) { return backendName(param.param); });

} // namespace
