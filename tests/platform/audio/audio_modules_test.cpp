// Server modules, device properties and the default output, on both backends. Built twice, like
// audio_backend_test.cpp: against the simulation (unit) and the private PulseAudio server (e2e).
#include "platform/audio/test_audio_rig.h"

#include <gtest/gtest.h>

#include <string>

using namespace calmora::audio;
using namespace calmora::audio::testing;

namespace {

// Tests add modules through load() and drop them through unload(), so loaded holds, in load order,
// what is still on the server. A test that ends early leaves that list for TearDown to work from.
class Modules : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        rig = AudioRig::create(CALMORA_TEST_BACKEND, whyNot);
        if (!rig) GTEST_SKIP() << whyNot;
        sys = rig->system();
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped the test, and sys is then still null.
        if (!sys) return;
        // Unload what a failed test left behind, newest first (the source before its sink).
        for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
            sys->unloadModule(*it);
    }

    // A refused load fails the test without stopping it, because ASSERT macros cannot be used in a
    // function that returns a value. The caller gets kNoModule and decides whether to go on.
    std::uint32_t load(const std::string& name, const std::string& arguments) {
        std::uint32_t index = kNoModule;
        std::string reason;
        EXPECT_EQ(sys->loadModule(name, arguments, index, reason), kStatusOk) << reason;
        if (index != kNoModule) loaded.push_back(index);
        return index;
    }
    void unload(std::uint32_t index) {
        EXPECT_EQ(sys->unloadModule(index), kStatusOk);
        // Forgotten even if the unload failed, so TearDown does not try the same index again.
        std::erase(loaded, index);
    }

    // Declared before sys, so it is destroyed after sys has dropped its reference.
    std::unique_ptr<AudioRig> rig;
    std::shared_ptr<AudioSystem> sys;
    std::vector<std::uint32_t> loaded;
};

TEST_F(Modules, NullSinkAndRemapSourceCarryTheirNamesPropertiesAndOwner) {
    const std::string sink = rig->uniqueUid("sink");
    const std::string source = rig->uniqueUid("source");
    // The whole property list sits in single quotes; the description also needs double quotes
    // because its value contains a space.
    const std::uint32_t sinkModule =
        load("module-null-sink", "sink_name=" + sink +
                                     " format=float32le rate=48000 channels=1 sink_properties='"
                                     "device.description=\"Rig Bridge\" calmora.test.version=7'");
    // The master is the sink's monitor, so the sink has to be loaded first.
    const std::uint32_t sourceModule = load(
        "module-remap-source", "source_name=" + source + " master=" + sink +
                                   ".monitor source_properties='device.description=\"Rig Mic\"'");
    ASSERT_NE(sinkModule, kNoModule);
    ASSERT_NE(sourceModule, kNoModule);
    EXPECT_NE(sinkModule, sourceModule);

    const DeviceId out = rig->idOf(sink);
    const DeviceId in = rig->idOf(source);
    ASSERT_TRUE(isOutputDeviceId(out));
    ASSERT_TRUE(isInputDeviceId(in));
    std::string text;
    EXPECT_EQ(sys->deviceName(out, text), kStatusOk);
    EXPECT_EQ(text, "Rig Bridge");
    EXPECT_EQ(sys->deviceName(in, text), kStatusOk);
    EXPECT_EQ(text, "Rig Mic");
    EXPECT_EQ(sys->deviceProperty(out, "calmora.test.version", text), kStatusOk);
    EXPECT_EQ(text, "7");
    // A property set on the sink does not show up on the source that is fed from its monitor.
    EXPECT_EQ(sys->deviceProperty(in, "calmora.test.version", text), kStatusUnknownProperty);
    double rate = 0;
    // No rate was passed for the source; the expected 48000 is that of its master.
    EXPECT_EQ(sys->nominalSampleRate(in, rate), kStatusOk);
    EXPECT_EQ(rate, 48000.0);

    std::uint32_t owner = kNoModule;
    EXPECT_EQ(sys->deviceOwnerModule(out, owner), kStatusOk);
    EXPECT_EQ(owner, sinkModule);
    EXPECT_EQ(sys->deviceOwnerModule(in, owner), kStatusOk);
    EXPECT_EQ(owner, sourceModule);
    EXPECT_EQ(sys->deviceOwnerModule(kNoDevice, owner), kStatusBadDevice);

    unload(sourceModule);
    unload(sinkModule);
    EXPECT_EQ(rig->idOf(source), kNoDevice);
    EXPECT_EQ(rig->idOf(sink), kNoDevice);
    EXPECT_NE(sys->unloadModule(sinkModule), kStatusOk); // already gone
}

TEST_F(Modules, RefusedLoadReportsTheServersReason) {
    std::uint32_t index = kNoModule;
    std::string reason;
    // Calls the system directly and not load(), which would count the refusal as a test failure.
    EXPECT_EQ(sys->loadModule("module-remap-source",
                              "source_name=" + rig->uniqueUid("orphan") +
                                  " master=calmora_no_such_sink.monitor",
                              index, reason),
              kStatusUnspecified);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(index, kNoModule);
    EXPECT_EQ(sys->loadModule("", "", index, reason), kStatusBadParameter);
}

TEST_F(Modules, DefaultOutputCanBeReadAndSet) {
    // Read before the new sink exists, since this is the value to put back at the end.
    DeviceId before = kNoDevice;
    ASSERT_EQ(sys->defaultOutputDevice(before), kStatusOk);
    const std::string sink = rig->uniqueUid("speaker");
    load("module-null-sink", "sink_name=" + sink + " rate=48000 channels=1");
    const DeviceId speaker = rig->idOf(sink);
    ASSERT_TRUE(isOutputDeviceId(speaker));

    EXPECT_EQ(sys->setDefaultOutputDevice(speaker), kStatusOk);
    DeviceId now = kNoDevice;
    EXPECT_EQ(sys->defaultOutputDevice(now), kStatusOk);
    EXPECT_EQ(now, speaker);
    EXPECT_EQ(sys->setDefaultOutputDevice(rig->idOf(kMic48)), kStatusBadDevice);
    // kNoDevice means that there was no default to put back. Restoring happens here, before
    // TearDown unloads the speaker, so the default is not left on a sink that is about to
    // disappear.
    if (before != kNoDevice) {
        EXPECT_EQ(sys->setDefaultOutputDevice(before), kStatusOk);
        EXPECT_EQ(sys->defaultOutputDevice(now), kStatusOk);
        EXPECT_EQ(now, before);
    }
}

} // namespace
