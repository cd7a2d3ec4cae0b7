// The engine's device functions over the simulated system: the exact device-list text, the
// hiding rules, neutral values for unreadable properties and the answers given without asking.
#include "engine/calmora_devices.h"

#include "platform/audio/sim_audio_system.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace calmora::audio;

namespace {

// Runs the engine's C-style device functions against a simulated audio system and compares whole
// JSON texts, ids and statuses with exact expectations. The fixture installs a new simulated
// system as the process-wide current one before each test. Tests add devices or inject failures
// through sim, and the calmora_ functions see the result because they ask the current system.
// Expected lists are assembled by entry and compared with what json fetches, so field order and
// spacing matter as much as the values.
class DeviceFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_shared<SimulatedSystem>(SimulatedSystem::Clock::Manual);
        setCurrentAudioSystem(sim);
    }
    // Uninstalls the system so that the next test can't reach this one's devices or armed
    // failures.
    void TearDown() override { setCurrentAudioSystem(nullptr); }

    // Leaves the direction at the spec's default, which the tests rely on being an input.
    DeviceId input(const std::string& uid, const std::string& name, double rate = 48000,
                   std::uint32_t channels = 1, Transport transport = Transport::Usb) {
        SimDeviceSpec spec;
        spec.uid = uid;
        spec.name = name;
        spec.sampleRate = rate;
        spec.channels = channels;
        spec.transport = transport;
        return sim->addDevice(spec);
    }
    DeviceId output(const std::string& uid, const std::string& name) {
        SimDeviceSpec spec;
        spec.uid = uid;
        spec.name = name;
        spec.direction = SimDirection::Output;
        spec.channels = 2;
        return sim->addDevice(spec);
    }
    // The returned text belongs to the caller, so it is copied and then released with
    // calmora_free_string. A null result fails the expectation without stopping the test, and the
    // copy is then empty.
    static std::string json() {
        char* text = calmora_input_devices_json();
        EXPECT_NE(text, nullptr);
        std::string copy = text != nullptr ? text : "";
        calmora_free_string(text);
        return copy;
    }

    std::shared_ptr<SimulatedSystem> sim;
};

// Inserts both texts as they are, so callers pass them already escaped for JSON.
std::string entry(DeviceId id, const std::string& uidJson, const std::string& nameJson,
                  bool isDefault, bool builtIn, int rate, unsigned channels) {
    return "{\"id\":" + std::to_string(id) + ",\"uid\":\"" + uidJson + "\",\"name\":\"" + nameJson +
           "\",\"isDefault\":" + (isDefault ? "true" : "false") +
           ",\"isBuiltIn\":" + (builtIn ? "true" : "false") +
           ",\"sampleRate\":" + std::to_string(rate) + ",\"channels\":" + std::to_string(channels) +
           "}";
}

} // namespace

TEST_F(DeviceFunctions, ListsABuiltInMicrophoneExactly) {
    // Ids count up from 1 and aren't reused after removal: the 72 fillers use up 1 to 72, so the
    // next device gets 73.
    for (int i = 0; i < 72; ++i)
        sim->removeDevice(input("filler" + std::to_string(i), "x"));
    const DeviceId desk = input("DESKMIC", "Desk", 48000, 1, Transport::BuiltIn);
    ASSERT_EQ(desk, 73u);
    EXPECT_EQ(json(), "[{\"id\":73,\"uid\":\"DESKMIC\",\"name\":\"Desk\",\"isDefault\":true,"
                      "\"isBuiltIn\":true,\"sampleRate\":48000,\"channels\":1}]");
}

TEST_F(DeviceFunctions, ListsMicrophonesInOrderAndHidesEverythingElse) {
    EXPECT_EQ(json(), "[]");
    const DeviceId first = input("usb-mic", "USB Mic", 44100, 2);
    input("com.calmora.audio.microphone", "Calmora Microphone");
    input("com.calmora.other", "Ours too");
    // Has no dot after "calmora", unlike the two hidden uids above, so it must stay listed.
    const DeviceId lookalike = input("com.calmorax", "Not ours");
    const DeviceId silent = input("no-channels", "Gone quiet");
    sim->setChannelCount(silent, 0);
    output("com.calmora.audio.bridge", "Calmora Bridge");
    output("speakers", "Speakers");
    // Covers two conversions at once: the empty name becomes a placeholder, and 48000.7 is cut to
    // 48000, not rounded to 48001.
    const DeviceId unnamed = input("unnamed", "", 48000.7, 1, Transport::BuiltIn);
    EXPECT_EQ(json(),
              "[" + entry(first, "usb-mic", "USB Mic", true, false, 44100, 2) + "," +
                  entry(lookalike, "com.calmorax", "Not ours", false, false, 48000, 1) + "," +
                  entry(unnamed, "unnamed", "Unknown microphone", false, true, 48000, 1) + "]");
}

TEST_F(DeviceFunctions, EscapesTextsSoTheListAlwaysParses) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    // The control-character text is joined from pieces because a hex escape takes in all hex
    // digits after it: "\x01esc" would read the e as part of the number. DEL and UTF-8 bytes pass
    // through unchanged.
    const Case cases[] = {
        {"Say \"hi\"", "Say \\\"hi\\\""},
        {"C:\\mics\\one", "C:\\\\mics\\\\one"},
        {"line\nreturn\rtab\t", "line\\nreturn\\rtab\\t"},
        {std::string("nul\x01") + "esc\x1b" + "us\x1f", "nul\\u0001esc\\u001bus\\u001f"},
        {"del\x7f kept", "del\x7f kept"},
        {"Mikrofon \xc3\xbc \xf0\x9f\x8e\xa4", "Mikrofon \xc3\xbc \xf0\x9f\x8e\xa4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        // A new system for each case makes its device the only one and therefore the default, as
        // the expected entry says.
        auto fresh = std::make_shared<SimulatedSystem>(SimulatedSystem::Clock::Manual);
        setCurrentAudioSystem(fresh);
        SimDeviceSpec spec;
        spec.uid = "uid " + c.raw;
        spec.name = c.raw;
        const DeviceId id = fresh->addDevice(spec);
        EXPECT_EQ(json(),
                  "[" + entry(id, "uid " + c.escaped, c.escaped, true, false, 48000, 1) + "]");
    }
}

TEST_F(DeviceFunctions, UnreadablePropertiesGiveNeutralValues) {
    // Built-in, 44100 Hz and default are chosen so that each neutral value (false or 0) differs
    // from the real one and a failed read shows.
    const DeviceId mic = input("mic", "Mic", 44100, 2, Transport::BuiltIn);
    const Status refused = fourCharCode("nope");
    struct Case {
        SimCall call;
        std::string expected;
    };
    // Losing the device list or the channel count empties the whole list, while the other failures
    // change just their own field.
    const Case cases[] = {
        {SimCall::Devices, "[]"},
        {SimCall::ChannelCount, "[]"},
        {SimCall::DeviceUid, "[" + entry(mic, "", "Mic", true, true, 44100, 2) + "]"},
        {SimCall::DeviceName,
         "[" + entry(mic, "mic", "Unknown microphone", true, true, 44100, 2) + "]"},
        {SimCall::TransportType, "[" + entry(mic, "mic", "Mic", true, false, 44100, 2) + "]"},
        {SimCall::NominalSampleRate, "[" + entry(mic, "mic", "Mic", true, true, 0, 2) + "]"},
        {SimCall::DefaultInputDevice, "[" + entry(mic, "mic", "Mic", false, true, 44100, 2) + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        sim->injectFailure(c.call, refused, -1);
        EXPECT_EQ(json(), c.expected);
        // Without this, a refusal would carry over and spoil the next case's expectation.
        sim->clearFailures();
    }
    // Without a count the failure answers a single call, so the second query finds the microphone
    // again.
    sim->injectFailure(SimCall::DefaultInputDevice, refused);
    EXPECT_EQ(calmora_default_input_device(), 0u);
    EXPECT_EQ(calmora_default_input_device(), mic);
}

TEST_F(DeviceFunctions, EmptyUidsAndDeviceZeroAreAnsweredWithoutAskingTheServer) {
    const DeviceId mic = input("mic", "Mic");
    sim->setExternalClients(mic, 1);
    const Status refused = fourCharCode("nope");

    // An injected failure stays armed until a call reaches the system: these must not reach it.
    sim->injectFailure(SimCall::DeviceForUid, refused);
    EXPECT_EQ(calmora_device_for_uid(nullptr), 0u);
    EXPECT_EQ(calmora_device_for_uid(""), 0u);
    // Had the null or empty uid used up the failure, this lookup would return the microphone's id
    // instead of 0.
    EXPECT_EQ(calmora_device_for_uid("mic"), 0u) << "the armed failure answers this one";
    EXPECT_EQ(calmora_device_for_uid("mic"), mic);
    // An unknown uid gives 0 just as a failed lookup does, so callers can't tell them apart.
    EXPECT_EQ(calmora_device_for_uid("unknown"), 0u);

    sim->injectFailure(SimCall::IsRunningSomewhere, refused);
    EXPECT_FALSE(calmora_device_is_running_somewhere(0));
    EXPECT_FALSE(calmora_device_is_running_somewhere(mic)) << "the armed failure answers this one";
    EXPECT_TRUE(calmora_device_is_running_somewhere(mic));
    // Running state follows the external client count: one client gave true above, none gives
    // false.
    sim->setExternalClients(mic, 0);
    EXPECT_FALSE(calmora_device_is_running_somewhere(mic));
}

TEST_F(DeviceFunctions, SettingTheDefaultInputReturnsTheBareStatus) {
    input("first", "First");
    const DeviceId second = input("second", "Second");
    const DeviceId speakers = output("speakers", "Speakers");
    EXPECT_EQ(calmora_set_default_input_device(second), 0);
    EXPECT_EQ(calmora_default_input_device(), second);
    struct Case {
        const char* what;
        std::uint32_t device;
        Status injected;
        int expected;
    };
    // The first two cases inject nothing: the simulated system itself rejects an output and device
    // 0. The last shows a system status coming back unchanged.
    for (const Case c : {Case{"an output", speakers, kStatusOk, kStatusBadDevice},
                         Case{"no device", 0, kStatusOk, kStatusBadDevice},
                         Case{"refused by the system", second, -10851, -10851}}) {
        SCOPED_TRACE(c.what);
        if (c.injected != kStatusOk) sim->injectFailure(SimCall::SetDefaultInputDevice, c.injected);
        EXPECT_EQ(calmora_set_default_input_device(c.device), c.expected);
    }
    // Rejected requests leave the earlier choice in place. The third case asked for this same
    // device, so this check tells most about the first two.
    EXPECT_EQ(calmora_default_input_device(), second);
    calmora_free_string(nullptr);
}
