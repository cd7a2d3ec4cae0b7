// The virtual devices on a real sound server: the bare private PulseAudio of
// scripts/test-audio-server.sh (CALMORA_BARE_PULSE_SERVER), which starts without them and switches
// its defaults to every new device. Skipped without that server.
#include "app/driver_installer.h"
#include "app/driver_setup.h"
#include "platform/audio/audio_system.h"
#include "support/app_test_environment.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace calmora;
using namespace std::chrono_literals;
using audio::AudioSystem;
using audio::DeviceId;
using Kind = DriverState::Kind;

namespace {

// Installs the virtual bridge and microphone on a real server and checks what the server then
// reports, down to sound passing from one to the other. The fixture points PULSE_SERVER at the
// bare server before it creates the audio system, and removes leftover devices before and after
// each test. DriverSetup reaches DriverInstaller through hooks built by the fixture; a test starts
// an action and waits for the finished signal before it reads the result. The two names below are
// the server's own defaults, which must still be the defaults after an install.
constexpr const char* kSpeaker = "calmora_bare_speaker";
constexpr const char* kMic = "calmora_bare_mic";

std::string uidOf(AudioSystem& sys, DeviceId device) {
    std::string uid;
    sys.deviceUid(device, uid);
    return uid;
}

// Counting, instead of just looking up the uid, catches an install that adds devices beside the
// old ones.
int countWithUid(AudioSystem& sys, const std::string& uid) {
    std::vector<DeviceId> devices;
    sys.devices(devices);
    int n = 0;
    for (const DeviceId d : devices)
        if (uidOf(sys, d) == uid) ++n;
    return n;
}

// Plays a sine into the bridge and records the microphone until the recording carries it.
class SoundProbe {
public:
    explicit SoundProbe(AudioSystem& sys) : m_sys(sys) {}
    // The callbacks hold a raw pointer to this object, and members declared after the units, such
    // as m_block, are destroyed before them. The units must therefore stop here, before member
    // destruction starts. Either is null if hearsTheBridge() returned before creating it.
    ~SoundProbe() {
        if (m_capture) m_capture->stop();
        if (m_playback) m_playback->stop();
    }

    bool hearsTheBridge() {
        const DeviceId bridge = deviceFor(DriverInstaller::kBridgeUID);
        const DeviceId mic = deviceFor(DriverInstaller::kMicrophoneUID);
        if (bridge == 0 || mic == 0) return false;
        m_sys.createUnit(audio::UnitKind::Playback, m_playback);
        m_sys.createUnit(audio::UnitKind::Capture, m_capture);
        // A nonzero status means failure, so the chain stops at the first call that fails. Device,
        // format and callback are set before initialise(), and start() comes last.
        if (m_playback->setDevice(bridge) || m_playback->setClientFormat({48000.0, 1}) ||
            m_playback->setRenderProc(&SoundProbe::render, this) || m_playback->initialise() ||
            m_playback->start())
            return false;
        if (m_capture->setDevice(mic) || m_capture->setClientFormat({48000.0, 1}) ||
            m_capture->setInputProc(&SoundProbe::input, this) || m_capture->initialise() ||
            m_capture->start())
            return false;
        // A bound for a server to start the streams (an idle null sink looks 2 s ahead).
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Ten loud blocks are needed, so a single click does not pass for the tone.
            if (m_loudBlocks.load() >= 10) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    DeviceId deviceFor(const char* uid) {
        DeviceId d = 0;
        m_sys.deviceForUid(uid, d);
        return d;
    }
    // m_phase runs on across calls, so the 440 Hz sine has no jump between blocks. Its amplitude
    // of 0.5 gives an RMS of 0.5 / sqrt(2), about 0.35, which the input side relies on.
    static audio::Status render(void* self, float* const* channels, std::uint32_t,
                                std::uint32_t frames, audio::RenderFlags&) {
        auto* p = static_cast<SoundProbe*>(self);
        for (std::uint32_t i = 0; i < frames; ++i)
            channels[0][i] =
                0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 *
                                                   static_cast<double>(p->m_phase++) / 48000.0));
        return 0;
    }
    // Pulls the captured frames into m_block and counts the block if its RMS is above 0.2, which
    // lies between silence and the tone's 0.35. A block of more than 4096 frames, or one that
    // cannot be read, is skipped and still reported as success.
    static audio::Status input(void* self, std::uint32_t frames) {
        auto* p = static_cast<SoundProbe*>(self);
        float* out = p->m_block.data();
        if (frames > p->m_block.size() || p->m_capture->render(&out, 1, frames) != 0) return 0;
        double power = 0.0;
        for (std::uint32_t i = 0; i < frames; ++i)
            power += static_cast<double>(out[i]) * out[i];
        if (std::sqrt(power / frames) > 0.2) ++p->m_loudBlocks;
        return 0;
    }

    AudioSystem& m_sys;
    std::unique_ptr<audio::IoUnit> m_playback;
    std::unique_ptr<audio::IoUnit> m_capture;
    std::uint64_t m_phase = 0;
    std::vector<float> m_block = std::vector<float>(4096);
    std::atomic<int> m_loudBlocks{0};
};

class DriverOnBareServer : public ::testing::Test {
protected:
    // A skip leaves before sys is set, which is why TearDown() tests it for null. Clearing the
    // settings also drops the install record of an earlier test, so each test starts as not
    // installed.
    void SetUp() override {
        const char* server = std::getenv("CALMORA_BARE_PULSE_SERVER");
        if (server == nullptr || *server == '\0')
            GTEST_SKIP() << "no bare test audio server (CALMORA_BARE_PULSE_SERVER)";
        setenv("PULSE_SERVER", server, 1);
        sys = audio::createAudioSystem(audio::Backend::Pulse);
        ASSERT_TRUE(DriverInstaller::serverReachable(*sys));
        calmora::testing::clearUserSettings();
        removeOurDevices();
    }
    void TearDown() override {
        if (sys) removeOurDevices();
    }

    // Matches on the uid prefix, so the server's own speaker and microphone stay. A device is
    // removed by unloading the module that owns it, and the second round takes a fresh list to
    // catch what is still there after the first.
    void removeOurDevices() {
        for (int round = 0; round < 2; ++round) {
            std::vector<DeviceId> devices;
            sys->devices(devices);
            for (const DeviceId d : devices) {
                if (uidOf(*sys, d).rfind("com.calmora.audio.", 0) != 0) continue;
                std::uint32_t module = audio::kNoModule;
                if (sys->deviceOwnerModule(d, module) == 0 && module != audio::kNoModule)
                    sys->unloadModule(module);
            }
        }
    }

    DriverSetup::Hooks hooks() {
        DriverSetup::Hooks h;
        // The lambdas capture this, so the fixture must outlive the DriverSetup, which the tests
        // keep as a local. The counter shows how often DriverSetup really asked for an install.
        h.install = [this] {
            ++installs;
            return DriverInstaller::install(*sys);
        };
        h.read = [this] { return DriverInstaller::currentState(*sys); };
        h.hasRecord = [] { return !DriverInstaller::recordedVersion().isEmpty(); };
        h.serverReachable = [this] { return DriverInstaller::serverReachable(*sys); };
        return h;
    }
    // The spy is created after the action was started, so call this before the event loop runs
    // again, or the signal could be missed. The ASSERT leaves only this helper: after a 30 s
    // timeout the failure is recorded and the calling test goes on.
    static void awaitFinish(DriverSetup& setup) {
        QSignalSpy finished(&setup, &DriverSetup::finished);
        ASSERT_TRUE(finished.wait(30000));
    }
    std::string defaultInputUid() {
        DeviceId d = 0;
        sys->defaultInputDevice(d);
        return uidOf(*sys, d);
    }
    std::string defaultOutputUid() {
        DeviceId d = 0;
        sys->defaultOutputDevice(d);
        return uidOf(*sys, d);
    }

    std::shared_ptr<AudioSystem> sys;
    std::atomic<int> installs{0};
};

TEST_F(DriverOnBareServer, InstallMakesAMicrophoneThatCarriesTheBridgeAndKeepsTheDefaults) {
    ASSERT_EQ(defaultOutputUid(), kSpeaker);
    ASSERT_EQ(defaultInputUid(), kMic);
    EXPECT_EQ(DriverInstaller::currentState(*sys).kind, Kind::notInstalled);
    {
        // The server hands its default to a new device: keeping the defaults is the installer's.
        std::uint32_t module = audio::kNoModule;
        std::string reason;
        ASSERT_EQ(
            sys->loadModule("module-null-sink", "sink_name=calmora_probe_sink", module, reason), 0);
        EXPECT_EQ(defaultOutputUid(), "calmora_probe_sink");
        sys->unloadModule(module);
        // The speaker is made the default again by hand, so the install starts from the same
        // defaults that are checked after it.
        DeviceId speaker = 0;
        sys->deviceForUid(kSpeaker, speaker);
        sys->setDefaultOutputDevice(speaker);
        ASSERT_EQ(defaultOutputUid(), kSpeaker);
    }

    DriverSetup setup(hooks());
    setup.installDriver();
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    EXPECT_EQ(defaultOutputUid(), kSpeaker);
    EXPECT_EQ(defaultInputUid(), kMic);
    // Installed again: the old devices go first, so there is still one of each.
    setup.installDriver();
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));

    EXPECT_EQ(countWithUid(*sys, DriverInstaller::kBridgeUID), 1);
    EXPECT_EQ(countWithUid(*sys, DriverInstaller::kMicrophoneUID), 1);
    DeviceId bridge = 0;
    DeviceId mic = 0;
    ASSERT_EQ(sys->deviceForUid(DriverInstaller::kBridgeUID, bridge), 0);
    ASSERT_EQ(sys->deviceForUid(DriverInstaller::kMicrophoneUID, mic), 0);
    std::string text;
    EXPECT_EQ(sys->deviceProperty(bridge, DriverInstaller::kVersionProperty, text), 0);
    EXPECT_EQ(text, DriverInstaller::kVersion);
    sys->deviceName(mic, text);
    EXPECT_EQ(text, "Calmora Microphone");
    sys->deviceName(bridge, text);
    EXPECT_EQ(text, "Calmora Bridge");
    double rate = 0;
    std::uint32_t channels = 0;
    sys->nominalSampleRate(bridge, rate);
    sys->channelCount(bridge, audio::Scope::Output, channels);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(channels, 1u);

    EXPECT_EQ(defaultOutputUid(), kSpeaker);
    EXPECT_EQ(defaultInputUid(), kMic);
    EXPECT_EQ(DriverInstaller::recordedVersion(), QLatin1String(DriverInstaller::kVersion));

    SoundProbe probe(*sys);
    EXPECT_TRUE(probe.hearsTheBridge());
}

TEST_F(DriverOnBareServer, StartWithTheRecordLoadsTheDevicesAndWithoutItNothing) {
    {
        DriverSetup setup(hooks());
        setup.refresh(); // start-up without a record
        EXPECT_EQ(describe(setup.state()), QStringLiteral("notInstalled"));
        EXPECT_EQ(countWithUid(*sys, DriverInstaller::kBridgeUID), 0);
    }
    // Written by hand to look like an earlier session that installed the driver. The devices
    // themselves are missing, so refresh() has to load them and the state is installing right
    // after the call.
    QSettings(QStringLiteral("Calmora"), QStringLiteral("Calmora"))
        .setValue(QLatin1String(DriverInstaller::kRecordKey), DriverInstaller::kVersion);

    DriverSetup setup(hooks());
    setup.refresh(); // start-up with the record
    EXPECT_EQ(setup.state().kind, Kind::installing);
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    EXPECT_EQ(installs.load(), 1);

    removeOurDevices(); // as a server restart would
    setup.refresh();    // event 1
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    setup.refresh();
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    // One install at start-up plus one after the devices were removed; the last refresh() found
    // them in place and added none.
    EXPECT_EQ(installs.load(), 2);
    EXPECT_EQ(countWithUid(*sys, DriverInstaller::kBridgeUID), 1);
    EXPECT_EQ(defaultOutputUid(), kSpeaker);
    EXPECT_EQ(defaultInputUid(), kMic);
}

} // namespace
