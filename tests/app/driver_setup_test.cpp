// The virtual devices' state, their installation and the automatic load, on the simulated audio
// system with a manual clock: the wait between two reads moves the simulated time by 0.5 s.
#include "app/driver_installer.h"
#include "app/driver_setup.h"
#include "platform/audio/sim_audio_system.h"
#include "support/app_test_environment.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <limits>
#include <thread>

using namespace calmora;
using audio::SimDeviceSpec;
using audio::SimDirection;
using audio::SimulatedSystem;
using Kind = DriverState::Kind;

namespace {

// An empty version removes the key instead of storing an empty text, so a table row with "" runs
// with no record at all.
void setRecord(const QString& version) {
    QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
    if (version.isEmpty())
        settings.remove(QLatin1String(DriverInstaller::kRecordKey));
    else
        settings.setValue(QLatin1String(DriverInstaller::kRecordKey), version);
    settings.sync();
}

// Counts the matches instead of looking the uid up, because a lookup gives back one id and could
// not show a leftover duplicate. A device whose uid cannot be read is skipped.
int countWithUid(audio::AudioSystem& sys, const std::string& uid) {
    std::vector<audio::DeviceId> devices;
    sys.devices(devices);
    int n = 0;
    for (const audio::DeviceId d : devices) {
        std::string u;
        if (sys.deviceUid(d, u) == audio::kStatusOk && u == uid) ++n;
    }
    return n;
}

class DriverSetupTest : public ::testing::Test {
protected:
    // Clears the settings first, so no record from an earlier test decides the state. The user's
    // microphone and speaker exist before any installation; their ids are what the defaults are
    // compared with later.
    void SetUp() override {
        calmora::testing::clearUserSettings();
        SimDeviceSpec mic;
        mic.uid = "desk_mic";
        mic.name = "Desk";
        userMic = sim.addDevice(mic);
        SimDeviceSpec speaker;
        speaker.uid = "desk_speaker";
        speaker.name = "Speaker";
        speaker.direction = SimDirection::Output;
        userSpeaker = sim.addDevice(speaker);
    }

    // The hooks capture the fixture, so a DriverSetup that uses them must be destroyed before it;
    // a local in the test body is. Both counters go up before the real call, so a load that fails
    // or is still held counts too.
    DriverSetup::Hooks hooks() {
        DriverSetup::Hooks h;
        h.install = [this] {
            ++installs;
            return DriverInstaller::install(sim);
        };
        h.read = [this] {
            ++reads;
            return DriverInstaller::currentState(sim);
        };
        h.hasRecord = [] { return !DriverInstaller::recordedVersion().isEmpty(); };
        h.serverReachable = [this] { return reachable.load(); };
        h.betweenReads = [this] { sim.advance(0.5); };
        return h;
    }

    // Runs the installation that the setup started, until it published its outcome.
    static void awaitFinish(DriverSetup& setup) {
        // The spy sees only signals emitted after it was made. Call this before processing events
        // that could deliver the outcome, or the wait runs into its 20 s of real time.
        QSignalSpy finished(&setup, &DriverSetup::finished);
        // A fatal assertion in a helper leaves only the helper: after a timeout the calling test
        // goes on with its own checks.
        ASSERT_TRUE(finished.wait(20000));
    }

    // Builds the pair of modules with a version of the caller's choice on the bridge. The sink has
    // to come first, because the remapped source names the sink's monitor as its master.
    void addOldDevices(const std::string& version) {
        std::uint32_t index = 0;
        std::string reason;
        ASSERT_EQ(sim.loadModule("module-null-sink",
                                 "sink_name=com.calmora.audio.bridge rate=48000 channels=1 "
                                 "sink_properties='calmora.driver.version=" +
                                     version + "'",
                                 index, reason),
                  audio::kStatusOk);
        ASSERT_EQ(sim.loadModule("module-remap-source",
                                 "source_name=com.calmora.audio.microphone "
                                 "master=com.calmora.audio.bridge.monitor",
                                 index, reason),
                  audio::kStatusOk);
    }
    // Takes the devices away but leaves the record in the settings, the combination in which a
    // refresh may load them again.
    void dropAllModules() {
        for (const auto& m : sim.modules())
            sim.unloadModule(m.index);
    }

    SimulatedSystem sim{SimulatedSystem::Clock::Manual};
    audio::DeviceId userMic = 0;
    audio::DeviceId userSpeaker = 0;
    // Atomic because the hooks can count on the installation's thread while the test reads the
    // values on the main thread.
    std::atomic<int> installs{0};
    std::atomic<int> reads{0};
    std::atomic<bool> reachable{true};
};

// Without a bridge the record decides: none gives notInstalled, the current version notLoaded, an
// older one outdated, whether or not a microphone is there. With a bridge its own version counts,
// and a missing microphone gives notLoaded. The rows take "1" as the current version and "0" as an
// older one, so they have to follow a change of DriverInstaller::kVersion.
TEST_F(DriverSetupTest, StateFollowsRecordBridgeMicrophoneAndVersion) {
    struct Case {
        const char* record; // "" = none
        bool bridge;
        const char* bridgeVersion; // nullptr = no property
        bool mic;
        Kind expected;
    };
    const Case cases[] = {
        {"", false, nullptr, false, Kind::notInstalled},
        {"", false, nullptr, true, Kind::notInstalled},
        {"", true, "1", true, Kind::ready}, // devices without a record count as installed
        {"", true, "1", false, Kind::notLoaded},
        {"", true, "0", true, Kind::outdated},
        {"", true, nullptr, true, Kind::ready}, // unknown version: not outdated
        {"1", false, nullptr, false, Kind::notLoaded},
        {"1", false, nullptr, true, Kind::notLoaded},
        {"0", false, nullptr, false, Kind::outdated},
        {"0", true, "1", true, Kind::ready}, // the bridge's own version comes first
        {"1", true, "0", true, Kind::outdated},
        {"1", true, "1", true, Kind::ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "record '" << c.record << "' bridge " << c.bridge << " version "
                     << (c.bridgeVersion ? c.bridgeVersion : "-") << " mic " << c.mic);
        // Each row gets its own system, so devices do not pile up. The record lives in settings
        // that the rows share, so it is written anew for each row, also when it is empty.
        SimulatedSystem s(SimulatedSystem::Clock::Manual);
        setRecord(QString::fromLatin1(c.record));
        if (c.bridge) {
            SimDeviceSpec spec;
            spec.uid = DriverInstaller::kBridgeUID;
            spec.direction = SimDirection::Output;
            // A null version leaves the property out altogether, which is a different case from a
            // property with an old value.
            if (c.bridgeVersion)
                spec.properties[DriverInstaller::kVersionProperty] = c.bridgeVersion;
            s.addDevice(spec);
        }
        if (c.mic) {
            SimDeviceSpec spec;
            spec.uid = DriverInstaller::kMicrophoneUID;
            s.addDevice(spec);
        }
        EXPECT_EQ(describe(DriverInstaller::currentState(s)),
                  describe(DriverState::of(c.expected)));
    }
}

// The first read comes before any wait, so read n happens at (n - 1) * 0.5 s: the sixth at 2.5 s
// still finds nothing, the seventh at 3.0 s finds the devices.
TEST_F(DriverSetupTest, DevicesThatAppearAfterThreeSecondsAreReadyOnTheSeventhRead) {
    sim.setModuleDeviceDelay(3.0);
    DriverSetup setup(hooks());
    setup.installDriver();
    // The state has changed by the time installDriver() returns, before any event has been
    // processed.
    EXPECT_EQ(setup.state().kind, Kind::installing);
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    EXPECT_EQ(reads.load(), 7);
    // A successful installation also leaves the current version as the record, which later
    // automatic loads depend on.
    EXPECT_EQ(DriverInstaller::recordedVersion(), QLatin1String(DriverInstaller::kVersion));
}

// The limit is 21 reads with 20 waits between them, which is 20 * 0.5 = 10 s of simulated time. An
// infinite delay makes sure that the limit ends the installation and not a late device.
TEST_F(DriverSetupTest, DevicesThatNeverAppearEndInTheTextAfterTwentyOneReads) {
    sim.setModuleDeviceDelay(std::numeric_limits<double>::infinity());
    DriverSetup setup(hooks());
    // Made before installDriver(), because the change to installing happens inside that call and
    // would otherwise be missed.
    QSignalSpy changes(&setup, &DriverSetup::stateChanged);
    setup.installDriver();
    awaitFinish(setup);
    EXPECT_EQ(setup.state(), DriverState::failed(DriverInstaller::kNotLoadedText));
    EXPECT_EQ(reads.load(), 21);
    EXPECT_EQ(changes.count(), 2); // installing, then the outcome
}

// The bridge loads and the microphone is then refused, so the installation has to undo its first
// half. Neither a module nor a record may stay, or the next state would be judged from half an
// installation. The server's reason is put into the sentence and gets a full stop.
TEST_F(DriverSetupTest, RefusedMicrophoneLeavesNoBridgeBehind) {
    sim.refuseModuleLoads("module-remap-source", "Module initialization failed");
    DriverSetup setup(hooks());
    setup.installDriver();
    awaitFinish(setup);
    EXPECT_EQ(setup.state(),
              DriverState::failed(QStringLiteral("The sound server refused the virtual "
                                                 "microphone: Module initialization failed.")));
    EXPECT_TRUE(sim.modules().empty());
    EXPECT_EQ(countWithUid(sim, DriverInstaller::kBridgeUID), 0);
    EXPECT_TRUE(DriverInstaller::recordedVersion().isEmpty());
}

// install() is called directly here and returns the failure's text. The first row fails the query
// for the default input, the last one fails the load itself with a timeout, and both give the same
// text. An empty reason gives "Unknown error". In no row may a module stay loaded.
TEST_F(DriverSetupTest, FailuresOfTheServerGiveTheirTexts) {
    struct Case {
        const char* what;
        std::function<void(SimulatedSystem&)> arrange;
        QString expected;
    };
    const Case cases[] = {
        {"no server",
         [](SimulatedSystem& s) {
             s.injectFailure(audio::SimCall::DefaultInputDevice, audio::kStatusServerUnavailable);
         },
         QString::fromLatin1(DriverInstaller::kNoServerText)},
        {"refused without a reason",
         [](SimulatedSystem& s) { s.refuseModuleLoads("module-null-sink", ""); },
         QStringLiteral("Unknown error")},
        {"server gone during the load",
         [](SimulatedSystem& s) {
             s.injectFailure(audio::SimCall::LoadModule, audio::kStatusTimedOut);
         },
         QString::fromLatin1(DriverInstaller::kNoServerText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedSystem s(SimulatedSystem::Clock::Manual);
        c.arrange(s);
        EXPECT_EQ(DriverInstaller::install(s), std::optional<QString>(c.expected));
        EXPECT_TRUE(s.modules().empty());
    }
}

TEST_F(DriverSetupTest, OutdatedDevicesAreReplacedByOneOfEach) {
    addOldDevices("0");
    EXPECT_EQ(DriverInstaller::currentState(sim).kind, Kind::outdated);
    DriverSetup setup(hooks());
    setup.installDriver();
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    // One sink and one remapped source. Four modules would mean that the old pair was still loaded
    // beside the new one.
    EXPECT_EQ(sim.modules().size(), 2u);
    EXPECT_EQ(countWithUid(sim, DriverInstaller::kBridgeUID), 1);
    EXPECT_EQ(countWithUid(sim, DriverInstaller::kMicrophoneUID), 1);
    audio::DeviceId bridge = 0;
    ASSERT_EQ(sim.deviceForUid(DriverInstaller::kBridgeUID, bridge), audio::kStatusOk);
    std::string version;
    EXPECT_EQ(sim.deviceProperty(bridge, DriverInstaller::kVersionProperty, version),
              audio::kStatusOk);
    // Read from the device and not from the record: the old bridge carried "0", so this shows that
    // the one left is the new one.
    EXPECT_EQ(version, DriverInstaller::kVersion);
    std::string name;
    sim.deviceName(bridge, name);
    EXPECT_EQ(name, "Calmora Bridge");
}

// The simulation is set to move the defaults to devices that connect, so installing disturbs both
// the input and the output. The installation has to put back the two devices that were the
// defaults before it.
TEST_F(DriverSetupTest, DefaultsThatNewDevicesTookAreGivenBack) {
    sim.setSwitchOnConnect(true);
    ASSERT_EQ(DriverInstaller::install(sim), std::nullopt);
    audio::DeviceId input = 0;
    audio::DeviceId output = 0;
    sim.defaultInputDevice(input);
    sim.defaultOutputDevice(output);
    EXPECT_EQ(input, userMic);
    EXPECT_EQ(output, userSpeaker);
}

// Holding the module load freezes the installation in the middle. The loop then needs both the
// held load and the fired timer, which shows that the main thread's events go on while the worker
// is blocked.
TEST_F(DriverSetupTest, InstallingSurvivesRefreshesWhileTheMainThreadRuns) {
    sim.holdModuleLoads(true);
    DriverSetup setup(hooks());
    setup.installDriver();
    bool timerRan = false;
    QTimer::singleShot(0, [&] { timerRan = true; });
    // processEvents returns at once when nothing is pending: wait on the clock, not on a count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((sim.heldModuleLoads() == 0 || !timerRan) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(timerRan);
    if (sim.heldModuleLoads() != 1u) {
        sim.holdModuleLoads(false); // let the worker go, or the setup's end would wait forever
        FAIL() << "the installation never reached the held module load";
    }
    setup.refresh(); // the watchdog, or event 1
    // Neither call may disturb the running installation: the refresh must not replace installing
    // with what it would read now, and the second request must not start another load, so the
    // counter stays at 1.
    setup.installDriver();
    EXPECT_EQ(setup.state().kind, Kind::installing);
    EXPECT_EQ(installs.load(), 1);
    sim.holdModuleLoads(false);
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
}

TEST_F(DriverSetupTest, ShutdownEndsTheWait) {
    sim.setModuleDeviceDelay(std::numeric_limits<double>::infinity());
    DriverSetup::Hooks h = hooks();
    // Without this hook the setup waits for the real interval, and nothing moves the simulated
    // clock.
    h.betweenReads = nullptr;
    h.interval = std::chrono::hours(1); // only shutdown() can end this wait
    DriverSetup setup(h);
    QSignalSpy finished(&setup, &DriverSetup::finished);
    setup.installDriver();
    for (int i = 0; i < 2000 && reads.load() == 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    setup.shutdown();
    // Gives an outcome that was already queued the chance to arrive, so that the count of 0 below
    // means something. The setup drops the outcome and stays at installing.
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(setup.state().kind, Kind::installing);
}

TEST_F(DriverSetupTest, AutomaticLoadRunsAtStartAndOnceMoreWhenTheDevicesVanish) {
    setRecord(QString::fromLatin1(DriverInstaller::kVersion));
    DriverSetup setup(hooks());
    setup.refresh(); // start-up
    EXPECT_EQ(setup.state().kind, Kind::installing);
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    EXPECT_EQ(installs.load(), 1);

    dropAllModules(); // the server restarted
    // The devices were ready in between, which allows one more automatic load; the record is still
    // there.
    setup.refresh();
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    EXPECT_EQ(installs.load(), 2);

    // A failed automatic load is not repeated until the devices were ready again.
    dropAllModules();
    sim.refuseModuleLoads("", "Access denied");
    setup.refresh();
    awaitFinish(setup);
    EXPECT_EQ(setup.state().kind, Kind::failed);
    setup.refresh(); // the failure's text stays, and the load is not repeated
    setup.refresh();
    // The devices are missing and the record exists, yet two refreshes neither overwrite the
    // failure nor load again. The three installations are the start, the restart and the refused
    // load.
    EXPECT_EQ(setup.state(),
              DriverState::failed(QStringLiteral(
                  "The sound server refused the virtual microphone: Access denied.")));
    EXPECT_EQ(installs.load(), 3);
    // Lifts the refusal, so the load below can succeed. A request through installDriver() is not
    // bound by the limit on automatic loads.
    sim.refuseModuleLoads("", "", 0);
    setup.installDriver(); // the driver card's button
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
}

TEST_F(DriverSetupTest, AutomaticLoadWaitsForTheServerAndNeedsTheRecord) {
    DriverSetup fresh(hooks());
    fresh.refresh();
    EXPECT_EQ(describe(fresh.state()), QStringLiteral("notInstalled"));
    EXPECT_EQ(installs.load(), 0);
    {
        // A bridge that someone else made, without our record: not completed on a guess.
        SimulatedSystem other(SimulatedSystem::Clock::Manual);
        SimDeviceSpec spec;
        spec.uid = DriverInstaller::kBridgeUID;
        spec.direction = SimDirection::Output;
        other.addDevice(spec);
        DriverSetup::Hooks h = hooks();
        // Only the reads go to the other system. An installation would still raise the fixture's
        // counter, so a count of 0 proves that none was started.
        h.read = [&] { return DriverInstaller::currentState(other); };
        DriverSetup setup(h);
        setup.refresh();
        EXPECT_EQ(describe(setup.state()), QStringLiteral("notLoaded"));
        EXPECT_EQ(installs.load(), 0);
    }

    setRecord(QString::fromLatin1(DriverInstaller::kVersion));
    // A record without devices would normally start a load. While the server does not answer, the
    // state is only reported, and this must not use up the automatic attempt, which the refresh
    // after it still needs.
    reachable = false;
    DriverSetup setup(hooks());
    setup.refresh();
    EXPECT_EQ(describe(setup.state()), QStringLiteral("notLoaded"));
    EXPECT_EQ(installs.load(), 0);
    reachable = true; // the server answers: the next event 1 loads the devices
    setup.refresh();
    awaitFinish(setup);
    EXPECT_EQ(describe(setup.state()), QStringLiteral("ready"));
    EXPECT_EQ(installs.load(), 1);
}

} // namespace
