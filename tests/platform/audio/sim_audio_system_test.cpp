// Behaviour only the simulation has: the manual clock, drifting clocks, injected failures.
#include "platform/audio/sim_audio_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

using namespace calmora::audio;

namespace {

// Records what a capture callback sees. proc pulls the audio of the cycle from unit and stores
// status and size for every call, but samples only when render succeeded. cycles and
// renderStatuses thus stay in step, while samples skips failed cycles.
struct CaptureLog {
    IoUnit* unit = nullptr;
    std::vector<std::uint32_t> cycles;
    std::vector<float> samples;
    std::vector<Status> renderStatuses;
    // Atomic because the real-time test polls it while callbacks are running. The vectors have no
    // such protection, so that test reads them only after stop().
    std::atomic<int> calls{0};
    // Must hold the largest cycle the unit may pass on; 4096 matches the default maxFrames of
    // startCapture.
    float buffer[4096] = {};

    static Status proc(void* context, std::uint32_t frames) {
        auto* self = static_cast<CaptureLog*>(context);
        float* const pointers[1] = {self->buffer};
        const Status s = self->unit->render(pointers, 1, frames);
        self->renderStatuses.push_back(s);
        self->cycles.push_back(frames);
        if (s == kStatusOk)
            self->samples.insert(self->samples.end(), self->buffer, self->buffer + frames);
        self->calls.fetch_add(1);
        return kStatusOk;
    }
};

// Leaves the direction at its default, which the tests use as an input. With the default cycle,
// 480 frames last 10 ms at 48 kHz; a ratio above 1 makes the cycles come faster.
SimDeviceSpec inputSpec(const char* uid, double ratio = 1.0, std::uint32_t cycle = 480) {
    SimDeviceSpec spec;
    spec.uid = uid;
    spec.name = uid;
    spec.clockRatio = ratio;
    spec.cycleFrames = cycle;
    return spec;
}

std::unique_ptr<IoUnit> startCapture(SimulatedSystem& sim, DeviceId device, CaptureLog& log,
                                     std::uint32_t maxFrames = 4096) {
    std::unique_ptr<IoUnit> unit;
    EXPECT_EQ(sim.createUnit(UnitKind::Capture, unit), kStatusOk);
    // Set before start(), because proc uses it from the first callback on. The unit keeps its
    // address when the unique_ptr is returned, so the pointer stays valid as long as the caller
    // keeps the unit.
    log.unit = unit.get();
    EXPECT_EQ(unit->setDevice(device), kStatusOk);
    EXPECT_EQ(unit->setClientFormat({48000, 1}), kStatusOk);
    EXPECT_EQ(unit->setMaxFrames(maxFrames), kStatusOk);
    EXPECT_EQ(unit->setInputProc(&CaptureLog::proc, &log), kStatusOk);
    EXPECT_EQ(unit->initialise(), kStatusOk);
    EXPECT_EQ(unit->start(), kStatusOk);
    return unit;
}

// Keeps notifications in order of arrival, so that tests can check the sequence as well as the
// number.
struct Listener {
    std::mutex mutex;
    std::vector<std::pair<DeviceId, Property>> calls;
    static void proc(DeviceId object, PropertyAddress address, void* self) {
        auto* l = static_cast<Listener*>(self);
        std::lock_guard lock(l->mutex);
        l->calls.push_back({object, address.property});
    }
};

} // namespace

TEST(SimulatedSystem, ManualClockRunsEachDeviceAtItsOwnDriftingRate) {
    struct Case {
        double ratio;
        std::size_t cycles; // in 10 simulated seconds of 480-frame cycles at 48 kHz
    };
    // 10 s at 48000 Hz is 480000 frames, or 1000 cycles of 480; a ratio of 1.001 adds one cycle
    // and 0.999 takes one away.
    for (const Case c : {Case{1.0, 1000}, Case{1.001, 1001}, Case{0.999, 999}}) {
        SCOPED_TRACE(c.ratio);
        std::vector<float> firstRun;
        for (int run = 0; run < 2; ++run) {
            // A new system for each run, so that nothing carries over and the second recording can
            // be compared with the first sample by sample.
            SimulatedSystem sim(SimulatedSystem::Clock::Manual);
            const DeviceId mic = sim.addDevice(inputSpec("mic", c.ratio));
            // The generator is told the position of the first frame and so needs no state of its
            // own: first = 960 and i = 50 give 1010 mod 1000, a sample of 0.010.
            sim.setInputSignal(mic,
                               [](std::uint32_t, std::uint64_t first, float* out, std::uint32_t n) {
                                   for (std::uint32_t i = 0; i < n; ++i)
                                       out[i] = static_cast<float>((first + i) % 1000) / 1000.0f;
                               });
            // Declared before unit, so that the unit is destroyed while the log its callback
            // writes to still exists.
            CaptureLog log;
            auto unit = startCapture(sim, mic, log);
            sim.advance(10.0);
            EXPECT_EQ(log.cycles.size(), c.cycles);
            // The signal is continuous across cycles: frame k carries k mod 1000.
            ASSERT_EQ(log.samples.size(), c.cycles * 480);
            // 997 shares no factor with 1000, so the probes land on changing points of the ramp:
            // 0, 997, 994 and so on.
            for (std::size_t k = 0; k < log.samples.size(); k += 997)
                ASSERT_FLOAT_EQ(log.samples[k], static_cast<float>(k % 1000) / 1000.0f) << k;
            if (run == 0)
                firstRun = log.samples;
            else
                EXPECT_EQ(log.samples, firstRun) << "manual runs must be deterministic";
        }
    }
}

TEST(SimulatedSystem, SplitsLongCyclesAtTheUnitsMaxFrames) {
    SimulatedSystem sim(SimulatedSystem::Clock::Manual);
    const DeviceId mic = sim.addDevice(inputSpec("mic", 1.0, 1000));
    CaptureLog log;
    auto unit = startCapture(sim, mic, log, 256);
    // One device cycle of 1000 frames becomes four callbacks: three of 256 make 768, and 232
    // remain.
    sim.runCycles(mic, 1);
    EXPECT_EQ(log.cycles, (std::vector<std::uint32_t>{256, 256, 256, 232}));
}

TEST(SimulatedSystem, InjectedFailuresReturnTheirStatusThenWearOff) {
    SimulatedSystem sim(SimulatedSystem::Clock::Manual);
    const DeviceId mic = sim.addDevice(inputSpec("mic"));
    const Status injected = fourCharCode("fail");
    std::vector<DeviceId> ids;
    DeviceId id = kNoDevice;
    std::string text;
    double rate = 0;
    bool running = false;
    struct Case {
        SimCall call;
        std::function<Status()> invoke;
    };
    const std::vector<Case> cases = {
        {SimCall::Devices, [&] { return sim.devices(ids); }},
        {SimCall::DefaultInputDevice, [&] { return sim.defaultInputDevice(id); }},
        {SimCall::SetDefaultInputDevice, [&] { return sim.setDefaultInputDevice(mic); }},
        {SimCall::DeviceForUid, [&] { return sim.deviceForUid("mic", id); }},
        {SimCall::DeviceUid, [&] { return sim.deviceUid(mic, text); }},
        {SimCall::DeviceName, [&] { return sim.deviceName(mic, text); }},
        {SimCall::NominalSampleRate, [&] { return sim.nominalSampleRate(mic, rate); }},
        {SimCall::IsRunningSomewhere, [&] { return sim.isRunningSomewhere(mic, running); }},
        {SimCall::CreateUnit,
         [&] {
             std::unique_ptr<IoUnit> unit;
             return sim.createUnit(UnitKind::Capture, unit);
         }},
        {SimCall::SetDevice,
         [&] {
             // A fresh unit for each attempt shows that the remaining failures are counted by the
             // system and not by the unit. createUnit itself succeeds, as only SetDevice was
             // injected.
             std::unique_ptr<IoUnit> unit;
             sim.createUnit(UnitKind::Capture, unit);
             return unit->setDevice(mic);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        sim.injectFailure(c.call, injected, 2);
        EXPECT_EQ(c.invoke(), injected);
        EXPECT_EQ(c.invoke(), injected);
        EXPECT_EQ(c.invoke(), kStatusOk);
    }
    // A count of -1 does not wear off after a number of calls; clearFailures() ends it.
    sim.injectFailure(SimCall::DeviceName, injected, -1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sim.deviceName(mic, text), injected);
    sim.clearFailures();
    EXPECT_EQ(sim.deviceName(mic, text), kStatusOk);
}

TEST(SimulatedSystem, InjectedFailuresReachTheAudioPath) {
    SimulatedSystem sim(SimulatedSystem::Clock::Manual);
    const DeviceId mic = sim.addDevice(inputSpec("mic"));
    const Status injected = fourCharCode("fail");
    struct Case {
        SimCall call;
    };
    for (const SimCall call : {SimCall::Initialise, SimCall::Start}) {
        SCOPED_TRACE(static_cast<int>(call));
        CaptureLog log;
        std::unique_ptr<IoUnit> unit;
        ASSERT_EQ(sim.createUnit(UnitKind::Capture, unit), kStatusOk);
        log.unit = unit.get();
        unit->setDevice(mic);
        unit->setInputProc(&CaptureLog::proc, &log);
        // Without a count the failure happens once, as the Render case further down shows.
        sim.injectFailure(call, injected);
        // start() is tried only when initialise() worked, so the same two lines serve both
        // injection points.
        Status s = unit->initialise();
        if (s == kStatusOk) s = unit->start();
        EXPECT_EQ(s, injected);
        EXPECT_EQ(sim.runningUnitCount(mic), 0u);
    }
    CaptureLog log;
    auto unit = startCapture(sim, mic, log);
    sim.injectFailure(SimCall::Render, injected);
    sim.injectFailure(SimCall::Cycle, injected);
    // The first cycle is dropped before it reaches the callback, so three cycles leave only two
    // statuses: the second cycle fails in render and the third succeeds.
    sim.runCycles(mic, 3); // skipped, render fails, fine
    EXPECT_EQ(log.renderStatuses, (std::vector<Status>{injected, kStatusOk}));
}

TEST(SimulatedSystem, RemovingADeviceStopsItsUnitsAndNotifiesInOrder) {
    SimulatedSystem sim(SimulatedSystem::Clock::Manual);
    const DeviceId mic = sim.addDevice(inputSpec("mic"));
    const DeviceId other = sim.addDevice(inputSpec("other"));
    // Lets the notifications of the two addDevice calls pass before the listeners exist, as the
    // test compares the complete list.
    sim.settle();
    Listener listener;
    sim.addListener(mic, {Property::IsAlive}, &Listener::proc, &listener);
    sim.addListener(kSystemObject, {Property::Devices}, &Listener::proc, &listener);
    sim.addListener(kSystemObject, {Property::DefaultInputDevice}, &Listener::proc, &listener);
    CaptureLog log;
    auto unit = startCapture(sim, mic, log);
    sim.advance(0.05);
    const int before = log.calls.load();
    EXPECT_GT(before, 0);

    ASSERT_TRUE(sim.removeDevice(mic));
    // The clock moves on by another 2400 frames, enough for 5 cycles, to show that the unit is no
    // longer called.
    sim.advance(0.05);
    EXPECT_EQ(log.calls.load(), before);
    // The lost device is reported first, then the changed device list, and last the default, which
    // moves from mic to other.
    EXPECT_EQ(listener.calls, (std::vector<std::pair<DeviceId, Property>>{
                                  {mic, Property::IsAlive},
                                  {kSystemObject, Property::Devices},
                                  {kSystemObject, Property::DefaultInputDevice}}));
    DeviceId fallback = kNoDevice;
    EXPECT_EQ(sim.defaultInputDevice(fallback), kStatusOk);
    EXPECT_EQ(fallback, other);
    // The unit's owner can still stop it in the normal way although the device is gone.
    EXPECT_EQ(unit->stop(), kStatusOk);
}

TEST(SimulatedSystem, PlaybackUnitPlaysWhatItsCallbackRenders) {
    SimulatedSystem sim(SimulatedSystem::Clock::Manual);
    SimDeviceSpec spec;
    spec.uid = "out";
    spec.direction = SimDirection::Output;
    const DeviceId out = sim.addDevice(spec);
    // next runs on across callbacks, so a repeated, lost or reordered cycle would break the count.
    struct Ramp {
        float next = 0;
        Status status = kStatusOk;
        static Status proc(void* context, float* const* channels, std::uint32_t,
                           std::uint32_t frames, RenderFlags&) {
            auto* self = static_cast<Ramp*>(context);
            for (std::uint32_t i = 0; i < frames; ++i)
                channels[0][i] = self->next++;
            return self->status;
        }
    } ramp;
    std::unique_ptr<IoUnit> unit;
    ASSERT_EQ(sim.createUnit(UnitKind::Playback, unit), kStatusOk);
    ASSERT_EQ(unit->setDevice(out), kStatusOk);
    ASSERT_EQ(unit->setClientFormat({48000, 1}), kStatusOk);
    ASSERT_EQ(unit->setRenderProc(&Ramp::proc, &ramp), kStatusOk);
    ASSERT_EQ(unit->initialise(), kStatusOk);
    ASSERT_EQ(unit->start(), kStatusOk);
    sim.runCycles(out, 2);
    const auto played = sim.takePlayedAudio(out);
    ASSERT_EQ(played.size(), 960u);
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], static_cast<float>(i));
    // The callback still writes the ramp, from 960 on, before it returns the failure. Zeros in the
    // result therefore mean that the system dropped what was rendered.
    ramp.status = fourCharCode("fail"); // a failing render plays silence
    sim.runCycles(out, 1);
    const auto silent = sim.takePlayedAudio(out);
    // 480 and not 1440, because the earlier takePlayedAudio call already removed the first two
    // cycles.
    ASSERT_EQ(silent.size(), 480u);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float s) { return s == 0.0f; }));
}

TEST(SimulatedSystem, RunsSomewhereWhileAUnitOrAnotherClientUsesTheDevice) {
    SimulatedSystem sim(SimulatedSystem::Clock::Manual);
    const DeviceId mic = sim.addDevice(inputSpec("mic"));
    Listener listener;
    sim.addListener(mic, {Property::IsRunningSomewhere}, &Listener::proc, &listener);
    // Starts as true, so that the first check, which expects false, proves that the call writes
    // it.
    bool running = true;
    // Settles first so that pending notifications are counted, then compares the state and the
    // total number of notifications so far. A failed ASSERT in here leaves only the lambda, not
    // the test.
    auto check = [&](bool expected, std::size_t notifications) {
        sim.settle();
        ASSERT_EQ(sim.isRunningSomewhere(mic, running), kStatusOk);
        EXPECT_EQ(running, expected);
        EXPECT_EQ(listener.calls.size(), notifications);
    };
    check(false, 0);
    sim.setExternalClients(mic, 2);
    check(true, 1);
    CaptureLog log;
    auto unit = startCapture(sim, mic, log);
    check(true, 1); // already running: no flip, no notification
    // The capture unit alone keeps the device running, so the state does not flip until it stops.
    sim.setExternalClients(mic, 0);
    check(true, 1);
    unit->stop();
    check(false, 2);
}

TEST(SimulatedSystem, RealTimeClockStopsCallingBackOnceStopReturns) {
    SimulatedSystem sim; // real-time clock with its own threads
    // 48 frames at 48 kHz are 1 ms per cycle, so five callbacks take about 5 ms; the 10 s deadline
    // only matters on a badly loaded machine.
    SimDeviceSpec spec = inputSpec("mic", 1.0, 48);
    const DeviceId mic = sim.addDevice(spec);
    CaptureLog log;
    auto unit = startCapture(sim, mic, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.calls.load() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(log.calls.load(), 5);
    ASSERT_EQ(unit->stop(), kStatusOk);
    const int atStop = log.calls.load();
    // Long enough for about 20 more cycles if the device were still calling back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.calls.load(), atStop);
    EXPECT_EQ(log.cycles.size(), static_cast<std::size_t>(atStop)); // safe to read: thread is gone
}
