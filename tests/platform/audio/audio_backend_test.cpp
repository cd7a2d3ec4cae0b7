// Behaviour that both backends share. This file is built twice: against the simulation (unit)
// and against the private PulseAudio server (e2e); CALMORA_TEST_BACKEND names the backend.
#include "platform/audio/test_audio_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace calmora::audio;
using namespace calmora::audio::testing;

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s; // a generous bound for a server to react; never a speed test

// Checks the predicate before the clock on every round, so a condition that becomes true during
// the last sleep still counts even if the deadline has passed by then. The predicate runs on the
// calling thread and may keep state between rounds, as the tone scan in the capture test does.
template <typename Pred> bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Collects listener calls from the notification thread.
struct ListenerLog {
    // Guards calls: proc appends from the notification thread while the test thread counts.
    std::mutex mutex;
    std::vector<std::pair<DeviceId, PropertyAddress>> calls;

    // A static member, so that it can be passed as a plain function pointer; the log itself
    // travels through the context argument. Adding and removing a listener use the same pair of
    // this function and the log's address.
    static void proc(DeviceId object, PropertyAddress address, void* self) {
        auto* log = static_cast<ListenerLog*>(self);
        std::lock_guard lock(log->mutex);
        log->calls.push_back({object, address});
    }
    // Counts since the start of the test, because the log is never cleared. A test that expects a
    // second notification of the same kind therefore waits for n = 2, not for another 1.
    std::size_t count(DeviceId object, Property property) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
                return c.first == object && c.second.property == property;
            }));
    }
    // Satisfied by n or more calls, so a backend that notifies more often than needed does not
    // fail here.
    bool waitFor(DeviceId object, Property property, std::size_t n = 1) {
        return eventually([&] { return count(object, property) >= n; });
    }
};

class Backends : public ::testing::TestWithParam<Backend> {
protected:
    // A rig that cannot be created skips the test instead of failing it, with the reason as the
    // message. In that case sys stays null and registered stays empty, and the loop in TearDown
    // never touches sys.
    void SetUp() override {
        std::string whyNot;
        rig = AudioRig::create(GetParam(), whyNot);
        if (!rig) GTEST_SKIP() << whyNot;
        sys = rig->system();
    }
    // The listeners hold the address of log, which is destroyed before sys and rig (members go in
    // reverse order of declaration), so they have to be taken off here first. The status is not
    // checked: in the removal test the device is already gone by now.
    void TearDown() override {
        for (const auto& [object, address] : registered)
            sys->removeListener(object, address, &ListenerLog::proc, &log);
    }
    // The pair is recorded after the registration has succeeded, so TearDown removes nothing that
    // was never added.
    void listen(DeviceId object, PropertyAddress address) {
        ASSERT_EQ(sys->addListener(object, address, &ListenerLog::proc, &log), kStatusOk);
        registered.push_back({object, address});
    }

    std::unique_ptr<AudioRig> rig;
    std::shared_ptr<AudioSystem> sys;
    ListenerLog log;
    std::vector<std::pair<DeviceId, PropertyAddress>> registered;
};

TEST_P(Backends, DescribesTheFixtureDevices) {
    struct Case {
        const char* uid;
        const char* name;
        double rate;
        std::uint32_t inputChannels;
        std::uint32_t outputChannels;
        bool builtIn;
    };
    std::vector<DeviceId> all;
    ASSERT_EQ(sys->devices(all), kStatusOk);
    for (const Case c : {Case{kMic48, "Test Microphone 48k", 48000, 1, 0, false},
                         Case{kMic44, "Test Microphone 44k", 44100, 2, 0, false},
                         Case{kBuiltIn, "Built-in Microphone", 48000, 1, 0, true},
                         Case{kVirtualMic, "Calmora Microphone", 48000, 1, 0, false},
                         Case{kBridge, "Calmora Bridge", 48000, 0, 1, false}}) {
        SCOPED_TRACE(c.uid);
        DeviceId id = kNoDevice;
        ASSERT_EQ(sys->deviceForUid(c.uid, id), kStatusOk);
        // The kind of an id follows from the direction of the device: a microphone with 1 or 2
        // input channels must have an input id and no output id, and the bridge, with 0 inputs and
        // 1 output, the reverse.
        EXPECT_EQ(isInputDeviceId(id), c.inputChannels > 0);
        EXPECT_EQ(isOutputDeviceId(id), c.outputChannels > 0);
        EXPECT_NE(std::find(all.begin(), all.end(), id), all.end());
        std::string uid, name;
        double rate = 0;
        // Neither 99 is an expected result, so the 0 expected for the opposite direction proves
        // that the call wrote its result rather than leaving the variable alone.
        std::uint32_t in = 99, out = 99;
        Transport transport = Transport::Unknown;
        ASSERT_EQ(sys->deviceUid(id, uid), kStatusOk);
        ASSERT_EQ(sys->deviceName(id, name), kStatusOk);
        ASSERT_EQ(sys->nominalSampleRate(id, rate), kStatusOk);
        ASSERT_EQ(sys->channelCount(id, Scope::Input, in), kStatusOk);
        ASSERT_EQ(sys->channelCount(id, Scope::Output, out), kStatusOk);
        ASSERT_EQ(sys->transportType(id, transport), kStatusOk);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(in, c.inputChannels);
        EXPECT_EQ(out, c.outputChannels);
        // Compares just built-in against everything else; which other transport a backend reports
        // for a device is left open.
        EXPECT_EQ(transport == Transport::BuiltIn, c.builtIn);
    }
}

TEST_P(Backends, KeepsInputAndOutputIdsApartAndHidesMonitors) {
    std::vector<DeviceId> all;
    ASSERT_EQ(sys->devices(all), kStatusOk);
    // Sorting brings equal ids next to each other for adjacent_find. It works on a copy, so the
    // loop below still walks the list in the order the system gave.
    std::vector<DeviceId> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate ids";
    for (const DeviceId id : all) {
        // Inequality of two bools is an exclusive or: an id that is both input and output fails,
        // and so does one that is neither.
        EXPECT_TRUE(isInputDeviceId(id) != isOutputDeviceId(id)) << id;
        std::string uid;
        ASSERT_EQ(sys->deviceUid(id, uid), kStatusOk);
        EXPECT_FALSE(uid.ends_with(".monitor")) << uid;
    }
    // Leaving monitors out of the list is not enough: asking for one directly by its uid must fail
    // as well.
    DeviceId monitor = kNoDevice;
    EXPECT_NE(sys->deviceForUid(std::string(kBridge) + ".monitor", monitor), kStatusOk);
}

TEST_P(Backends, RefusesUnknownDevicesAndWrongKinds) {
    const DeviceId bridge = rig->idOf(kBridge);
    const DeviceId mic = rig->idOf(kMic48);
    // Without this check the case that sets an output as default input could pass for the wrong
    // reason, since kNoDevice is refused with the same status as a real output id.
    ASSERT_NE(bridge, kNoDevice);
    DeviceId id = kNoDevice;
    std::string text;
    struct Case {
        const char* what;
        Status status;
        Status expected;
    };
    // All these calls run in the listed order while the list is being built, before the first pass
    // of the loop; the loop merely compares the collected statuses. An empty uid counts as a bad
    // parameter, whereas a well-formed uid that names no device gives a bad device.
    for (const Case c : {
             Case{"unknown uid", sys->deviceForUid("calmora_no_such_device", id), kStatusBadDevice},
             Case{"server alias", sys->deviceForUid("@DEFAULT_SOURCE@", id), kStatusBadDevice},
             Case{"empty uid", sys->deviceForUid("", id), kStatusBadParameter},
             Case{"id 0", sys->deviceUid(kNoDevice, text), kStatusBadDevice},
             Case{"unused id", sys->deviceUid(inputDeviceId(900000), text), kStatusBadDevice},
             Case{"system object", sys->deviceUid(kSystemObject, text), kStatusBadDevice},
             Case{"output as default input", sys->setDefaultInputDevice(bridge), kStatusBadDevice},
             Case{"default input 0", sys->setDefaultInputDevice(kNoDevice), kStatusBadDevice},
             Case{"device property on the system",
                  sys->addListener(kSystemObject, {Property::IsAlive}, &ListenerLog::proc, &log),
                  kStatusUnknownProperty},
             Case{"system property on a device",
                  sys->addListener(mic, {Property::Devices}, &ListenerLog::proc, &log),
                  kStatusUnknownProperty},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, c.expected) << describeStatus(c.status);
    }
}

// Covers both origins of a change: one made through this system object and one made behind its
// back by the rig. Each must notify and must show up in the next query.
TEST_P(Backends, SetsTheDefaultInputAndNotifiesIt) {
    listen(kSystemObject, {Property::DefaultInputDevice});
    const DeviceId mic44 = rig->idOf(kMic44);
    ASSERT_EQ(sys->setDefaultInputDevice(mic44), kStatusOk);
    EXPECT_TRUE(log.waitFor(kSystemObject, Property::DefaultInputDevice));
    DeviceId current = kNoDevice;
    ASSERT_EQ(sys->defaultInputDevice(current), kStatusOk);
    EXPECT_EQ(current, mic44);

    rig->setDefaultInputExternally(kMic48);
    // The first change is still in the log, so the external one is the second call to wait for.
    EXPECT_TRUE(log.waitFor(kSystemObject, Property::DefaultInputDevice, 2));
    ASSERT_EQ(sys->defaultInputDevice(current), kStatusOk);
    EXPECT_EQ(current, rig->idOf(kMic48));
}

TEST_P(Backends, NotifiesArrivalAndRemovalOfADevice) {
    listen(kSystemObject, {Property::Devices});
    const std::string uid = rig->uniqueUid("arrival");
    rig->addInput(uid, "Arriving Mic", 44100, 2, false);
    // The arrival is asynchronous, so the id is looked up after the notification; asking straight
    // after addInput could come too early.
    ASSERT_TRUE(log.waitFor(kSystemObject, Property::Devices));
    const DeviceId id = rig->idOf(uid);
    ASSERT_TRUE(isInputDeviceId(id));
    double rate = 0;
    std::uint32_t channels = 0;
    EXPECT_EQ(sys->nominalSampleRate(id, rate), kStatusOk);
    EXPECT_EQ(sys->channelCount(id, Scope::Input, channels), kStatusOk);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2u);

    // Has to be registered while the device still exists, because the removal below is what
    // triggers it.
    listen(id, {Property::IsAlive});
    rig->removeInput(uid);
    EXPECT_TRUE(log.waitFor(id, Property::IsAlive));
    // The device list changed twice in this test, once for the arrival and once for the removal,
    // hence 2.
    EXPECT_TRUE(log.waitFor(kSystemObject, Property::Devices, 2));
    EXPECT_EQ(rig->idOf(uid), kNoDevice);
    std::string name;
    // The id kept from before the removal must now be refused, not answered with the old name.
    EXPECT_EQ(sys->deviceName(id, name), kStatusBadDevice);
}

TEST_P(Backends, TellsWhenSomeoneRecordsFromADevice) {
    const DeviceId mic = rig->idOf(kVirtualMic);
    listen(mic, {Property::IsRunningSomewhere});
    // Starts as the opposite of the expected answer, so the check below also shows that the call
    // wrote its result.
    bool running = true;
    ASSERT_EQ(sys->isRunningSomewhere(mic, running), kStatusOk);
    EXPECT_FALSE(running);

    rig->openRecorder(kVirtualMic);
    ASSERT_TRUE(log.waitFor(mic, Property::IsRunningSomewhere));
    ASSERT_EQ(sys->isRunningSomewhere(mic, running), kStatusOk);
    EXPECT_TRUE(running);

    rig->closeRecorder(kVirtualMic);
    // Opening the recorder gave the first notification and closing it gives the second. Waiting
    // for 1 would return at once and read the state too early.
    ASSERT_TRUE(log.waitFor(mic, Property::IsRunningSomewhere, 2));
    ASSERT_EQ(sys->isRunningSomewhere(mic, running), kStatusOk);
    EXPECT_FALSE(running);
}

TEST_P(Backends, NotifiesARateChange) {
    const std::string uid = rig->uniqueUid("rate");
    rig->addInput(uid, "Rate Mic", 48000, 1, false);
    // No listener is needed for the arrival here; polling the uid is enough to know that the id
    // can be used.
    ASSERT_TRUE(eventually([&] { return rig->idOf(uid) != kNoDevice; }));
    const DeviceId id = rig->idOf(uid);
    listen(id, {Property::NominalSampleRate});
    // The listener is already in place, so the notification cannot be missed. A backend that
    // cannot change the rate skips the rest instead of failing.
    if (!rig->changeRate(uid, 44100)) GTEST_SKIP() << "this server cannot change a device's rate";
    EXPECT_TRUE(log.waitFor(id, Property::NominalSampleRate));
    double rate = 0;
    EXPECT_EQ(sys->nominalSampleRate(id, rate), kStatusOk);
    EXPECT_EQ(rate, 44100);
}

// Capture context: the callback renders into fixed buffers and appends to preallocated takes.
struct Capture {
    // Size of each scratch buffer and also the limit given to setMaxFrames. The two must stay
    // equal, because proc renders n frames into scratch without checking n.
    static constexpr std::uint32_t kMaxFrames = 256;
    IoUnit* unit = nullptr;
    std::uint32_t channels = 1;
    // One vector per channel, sized before the unit starts. The callback writes into it but never
    // resizes it, so it does not allocate and the test thread can read finished parts during
    // recording.
    std::vector<std::vector<float>> take;
    // Number of valid frames in every channel of take. It is stored with release after the samples
    // are copied and loaded with acquire by the scanning test thread, which may then read
    // everything below it.
    std::atomic<std::size_t> frames{0};
    std::atomic<std::uint32_t> largestCycle{0};
    std::atomic<int> renderFailures{0};
    float scratch[2][kMaxFrames] = {};

    // A failed render is counted and the cycle dropped, yet the callback still reports success;
    // the test checks the counter once the unit has stopped.
    static Status proc(void* context, std::uint32_t n) {
        auto* self = static_cast<Capture*>(context);
        float* const pointers[2] = {self->scratch[0], self->scratch[1]};
        if (self->unit->render(pointers, self->channels, n) != kStatusOk) {
            self->renderFailures.fetch_add(1);
            return kStatusOk;
        }
        // Separate load and store are enough for a running maximum because the callback is the
        // sole writer.
        self->largestCycle.store(std::max(self->largestCycle.load(), n));
        const std::size_t at = self->frames.load(std::memory_order_relaxed);
        // The inner min keeps the unsigned subtraction from wrapping. With a take of 480000 frames
        // and 479900 filled, a cycle of 256 finds room for 100 and stores 100; the next one finds
        // 0 and copies nothing, so frames never passes the size of the take.
        const std::size_t room = self->take[0].size() - std::min(at, self->take[0].size());
        const std::size_t k = std::min<std::size_t>(n, room);
        for (std::uint32_t ch = 0; ch < self->channels; ++ch)
            std::copy_n(pointers[ch], k, self->take[ch].begin() + static_cast<std::ptrdiff_t>(at));
        self->frames.store(at + k, std::memory_order_release);
        return kStatusOk;
    }
};

TEST_P(Backends, CaptureUnitRecordsWhatTheMicrophoneHears) {
    struct Case {
        const char* uid;
        double rate;
        std::uint32_t channels;
    };
    for (const Case c : {Case{kMic48, 48000, 1}, Case{kMic44, 44100, 2}}) {
        SCOPED_TRACE(c.uid);
        rig->startTone(c.uid, 1000.0, 0.5f);
        const DeviceId mic = rig->idOf(c.uid);
        std::unique_ptr<IoUnit> unit;
        ASSERT_EQ(sys->createUnit(UnitKind::Capture, unit), kStatusOk);
        Capture capture;
        capture.unit = unit.get();
        capture.channels = c.channels;
        // Ten seconds per channel, e.g. 480000 frames at 48 kHz, allocated before start() so that
        // the callback has nothing to allocate.
        capture.take.assign(c.channels, std::vector<float>(static_cast<std::size_t>(c.rate) * 10));
        StreamFormat device;
        ASSERT_EQ(unit->setDevice(mic), kStatusOk);
        ASSERT_EQ(unit->deviceFormat(device), kStatusOk);
        // The unit must report the device's own rate and channel count; the same format is then
        // used for the client side, so no conversion is asked for.
        EXPECT_EQ(device, (StreamFormat{c.rate, c.channels}));
        ASSERT_EQ(unit->setClientFormat(device), kStatusOk);
        ASSERT_EQ(unit->setMaxFrames(Capture::kMaxFrames), kStatusOk);
        // 10 ms is 480 frames at 48 kHz and 441 at 44.1 kHz, both more than the 256 set as
        // maximum. The unit therefore has to deliver a buffer in several callbacks, which the
        // check of largestCycle verifies later.
        ASSERT_EQ(unit->setBufferFrames(static_cast<std::uint32_t>(c.rate / 100)), kStatusOk);
        ASSERT_EQ(unit->setInputProc(&Capture::proc, &capture), kStatusOk);
        ASSERT_EQ(unit->initialise(), kStatusOk);
        ASSERT_EQ(unit->start(), kStatusOk);
        bool running = false;
        // Starting our own unit must make the device count as running, though perhaps not at once,
        // so the state is polled.
        EXPECT_TRUE(eventually(
            [&] { return sys->isRunningSomewhere(mic, running) == kStatusOk && running; }));
        // The tone reaches the microphone after the server's latency, and a server that stalls
        // on a busy machine cuts gaps into it: record until 300 ms of it have come in blocks of
        // 10 ms that carry it (peak above half its amplitude), or the take is full.
        const auto block = static_cast<std::size_t>(c.rate / 100);
        // Both live outside the lambda, so each poll continues where the last one ended and no
        // block is counted twice.
        std::size_t scanned = 0, toneBlocks = 0;
        const auto enoughTone = [&] {
            const std::size_t n = capture.frames.load(std::memory_order_acquire);
            // Takes whole blocks and leaves the rest for the next poll: with 1000 frames recorded
            // and blocks of 480, two are scanned, scanned becomes 960 and 40 frames wait.
            for (; scanned + block <= n; scanned += block) {
                const auto first = capture.take[0].begin() + static_cast<std::ptrdiff_t>(scanned);
                const auto [low, high] =
                    std::minmax_element(first, first + static_cast<std::ptrdiff_t>(block));
                toneBlocks += std::max(-*low, *high) > 0.25f ? 1 : 0;
            }
            // 30 blocks of 10 ms are the 300 ms wanted. A full take also ends the wait, since
            // nothing more would be recorded; the checks below then decide whether the tone was
            // good enough.
            return toneBlocks >= 30 || n >= capture.take[0].size();
        };
        EXPECT_TRUE(eventually(enoughTone));
        ASSERT_EQ(unit->stop(), kStatusOk);
        // Bounds the analysis below and is compared again at the end, to show that no callback
        // added frames after stop() had returned.
        const std::size_t framesAtStop = capture.frames.load();
        rig->stopTone();

        EXPECT_EQ(capture.renderFailures.load(), 0);
        EXPECT_LE(capture.largestCycle.load(), Capture::kMaxFrames);
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            // Judged by its peak and by the median distance between rising zero crossings (which
            // neither the silence before the tone nor a dropout moves).
            const auto& take = capture.take[ch];
            float peak = 0;
            std::vector<std::size_t> rising;
            for (std::size_t i = 0; i < framesAtStop; ++i) {
                peak = std::max(peak, std::abs(take[i]));
                // The earlier sample must be strictly negative, so a stretch of exact zeros yields
                // no crossings.
                if (i > 0 && take[i - 1] < 0 && take[i] >= 0) rising.push_back(i);
            }
            EXPECT_NEAR(peak, 0.5f, 0.05f);
            // A 1 kHz tone crosses once per millisecond, so 100 crossings stand for about 100 ms.
            // This also guarantees that periods is not empty when its middle element is read.
            ASSERT_GE(rising.size(), 100u)
                << "less than 100 ms of tone in " << framesAtStop << " frames";
            std::vector<std::size_t> periods;
            for (std::size_t k = 1; k < rising.size(); ++k)
                periods.push_back(rising[k] - rising[k - 1]);
            // The median needs just the middle element in its sorted place, not a full sort. A few
            // long gaps from dropouts end up behind it and leave it unchanged.
            std::nth_element(periods.begin(),
                             periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2),
                             periods.end());
            // The expected period is 48 frames at 48 kHz and 44.1 at 44.1 kHz. Distances are whole
            // frames, so 44 and 45 both have to pass, which the tolerance of 1 allows.
            EXPECT_NEAR(static_cast<double>(periods[periods.size() / 2]), c.rate / 1000.0, 1.0);
        }
        // Twice the 10 ms buffer, long enough for a late callback to show itself.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(capture.frames.load(), framesAtStop) << "a callback came after stop()";
    }
}

// Playback context: counts the cycles the unit asks for.
struct PlaybackCycles {
    static constexpr std::uint32_t kBuffer = 256;
    std::atomic<std::uint32_t> largest{0};
    std::atomic<std::size_t> calls{0}, whole{0}, frames{0};
    // Fills every channel with silence, as the unit plays whatever the buffers hold, and records
    // the size of the cycle. The counters are atomic because the test thread polls frames while
    // the unit runs.
    static Status render(void* context, float* const* channels, std::uint32_t count,
                         std::uint32_t n, RenderFlags&) {
        auto* self = static_cast<PlaybackCycles*>(context);
        for (std::uint32_t c = 0; c < count; ++c)
            std::fill_n(channels[c], n, 0.0f);
        self->largest.store(std::max(self->largest.load(), n));
        self->calls.fetch_add(1);
        self->whole.fetch_add(n == kBuffer ? 1 : 0);
        self->frames.fetch_add(n);
        return kStatusOk;
    }
};

// A playback unit is asked for cycles of its buffer size, as a device with that buffer asks:
// never more in one callback (a refill the server asks for at once comes in several), and, after
// the first fill, whole cycles.
TEST_P(Backends, PlaybackUnitIsAskedForCyclesOfItsBufferSize) {
    // Declared before the unit, so it is destroyed after it and the context pointer stays valid
    // for as long as the unit exists.
    PlaybackCycles cycles;
    std::unique_ptr<IoUnit> unit;
    ASSERT_EQ(sys->createUnit(UnitKind::Playback, unit), kStatusOk);
    ASSERT_EQ(unit->setDevice(rig->idOf(kBridge)), kStatusOk);
    ASSERT_EQ(unit->setClientFormat({48000, 1}), kStatusOk);
    // Far above the buffer size on purpose: a cycle of more than 256 frames would be permitted by
    // this limit, so the check of the largest cycle really tests the buffer size.
    ASSERT_EQ(unit->setMaxFrames(4096), kStatusOk);
    ASSERT_EQ(unit->setBufferFrames(PlaybackCycles::kBuffer), kStatusOk);
    ASSERT_EQ(unit->setRenderProc(&PlaybackCycles::render, &cycles), kStatusOk);
    ASSERT_EQ(unit->initialise(), kStatusOk);
    ASSERT_EQ(unit->start(), kStatusOk);
    EXPECT_TRUE(eventually([&] { return cycles.frames.load() >= 24000; })); // half a second
    ASSERT_EQ(unit->stop(), kStatusOk);
    // With at most 256 frames per cycle, 24000 frames take at least 94 calls. Of 94 calls, the
    // ratio below demands 85 whole ones (850 >= 846) and so tolerates 9 short ones.
    EXPECT_LE(cycles.largest.load(), PlaybackCycles::kBuffer);
    // Short cycles only end a fill that the server asked for at once (at most one per fill; a
    // busy machine may make the server run dry and refill a few times).
    EXPECT_GE(cycles.whole.load() * 10, cycles.calls.load() * 9)
        << cycles.whole.load() << " whole cycles of " << cycles.calls.load();
}

TEST_P(Backends, UnitsRefuseCallsOutOfOrder) {
    const DeviceId mic = rig->idOf(kMic48);
    const DeviceId bridge = rig->idOf(kBridge);
    std::unique_ptr<IoUnit> capture, playback;
    ASSERT_EQ(sys->createUnit(UnitKind::Capture, capture), kStatusOk);
    ASSERT_EQ(sys->createUnit(UnitKind::Playback, playback), kStatusOk);
    float sample = 0;
    float* const pointers[1] = {&sample};
    struct Case {
        const char* what;
        Status status;
        Status expected;
    };
    // The calls run in the listed order on the same two units while the list is built. The refused
    // setDevice must leave the capture unit without a device, and stopping a unit that never
    // started is accepted as harmless.
    for (const Case c : {
             Case{"start before initialise", capture->start(), kStatusWrongState},
             Case{"initialise without a device", capture->initialise(), kStatusBadDevice},
             Case{"capture from an output", capture->setDevice(bridge), kStatusBadDevice},
             Case{"play into an input", playback->setDevice(mic), kStatusBadDevice},
             Case{"render procedure on a capture unit",
                  capture->setRenderProc([](void*, float* const*, std::uint32_t, std::uint32_t,
                                            RenderFlags&) { return kStatusOk; },
                                         nullptr),
                  kStatusWrongState},
             Case{"max frames 0", capture->setMaxFrames(0), kStatusBadParameter},
             Case{"render outside the callback", capture->render(pointers, 1, 1),
                  kStatusWrongState},
             Case{"stop while stopped", capture->stop(), kStatusOk},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, c.expected) << describeStatus(c.status);
    }
    // With a valid device in place, the next two refusals can no longer be blamed on a missing
    // one: the first comes from asking for 44100 on a 48000 device, the second from the absent
    // callback.
    ASSERT_EQ(capture->setDevice(mic), kStatusOk);
    EXPECT_EQ(capture->setClientFormat({44100, 1}), kStatusUnsupportedFormat) << "rate must match";
    EXPECT_EQ(capture->initialise(), kStatusWrongState) << "no input procedure";
}

// The empty first argument leaves the suite without a prefix, and the lambda makes the backend's
// name the suffix of each test name, so results of the two builds can be told apart.
INSTANTIATE_TEST_SUITE_P(, Backends, ::testing::Values(CALMORA_TEST_BACKEND),
                         [](const auto& param) { return backendName(param.param); });

} // namespace
