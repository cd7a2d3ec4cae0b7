// The application model driving the real engine (with the stand-in denoiser) on either backend.
// Built twice: against the simulation (unit) and against the private PulseAudio server (e2e);
// CALMORA_TEST_BACKEND names the backend. Cases that need the simulation's controls (failures,
// removing fixture devices) are skipped on PulseAudio.
#include "support/app_model_fixture.h"

#include "engine/calmora_devices.h"

#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

using namespace calmora;
using namespace calmora::testing;
using namespace calmora::audio::testing;
using calmora::audio::SimCall;

namespace {

// Drives an AppModel over the real engine and checks what reaches that engine when recorders,
// devices, permission, settings or clocks change, using the counters and last values kept in
// engineCalls(). A case prepares the rig and the environment, obtains a model from startModel or
// processingModel, and then triggers watchdog, meterTick and tickUsage itself. Starts and device
// events finish later, so waitFor awaits an expected result and settle comes before checks that
// nothing more happened. Table cases call TearDown and SetUp for each row, because rows must not
// share devices, stored settings or counts.
constexpr int kStatusNoDevice = 560227702; // '!dev'

// Microphone permission as a test decides it; answers come from another thread, as they may.
class FakeMicAccess : public MicAccess {
public:
    explicit FakeMicAccess(Status status) : current(status) {}
    Status status() const override { return current; }
    // Keeps the callback instead of calling it, so the model stays undecided until the test calls
    // answer(). A second request would replace the kept callback and show up in the counter.
    void request(std::function<void(bool)> answer) override {
        ++requests;
        pending = std::move(answer);
    }
    // Needs an earlier request(), since an empty callback would throw on the new thread. The join
    // means the callback has returned when this does, but work it queued for the model may still
    // be waiting, so callers settle afterwards.
    void answer(bool granted) {
        current = granted ? Status::Authorized : Status::Denied; // the answer is on record
        std::thread([callback = pending, granted] { callback(granted); }).join();
    }
    // Tests may also change this directly, which alters the permission without any callback.
    Status current;
    int requests = 0;
    std::function<void(bool)> pending;
};

class Model : public AppModelFixture {
protected:
    Model() : AppModelFixture(CALMORA_TEST_BACKEND) {}

    // A model whose engine processes: a recorder on the virtual microphone.
    AppModel& processingModel(AppModel::Environment env) {
        // The model starts before the recorder opens, so the engine's start comes from the device
        // watcher's event and not from the state found at launch.
        AppModel& m = startModel(std::move(env));
        rig->openRecorder(kVirtualMic);
        // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns a reference. After a failure the case therefore goes on with an idle model.
        EXPECT_TRUE(waitFor([&] { return m.isProcessing(); })) << m.lastError().toStdString();
        // Lets late events through, so that callers can compare start and stop counts from a
        // steady point.
        settle();
        return m;
    }
    AppModel& processingModel() { return processingModel(environment()); }

    // Looks in the list the model has published, not in the rig, so a model must exist before this
    // is called.
    bool listed(const std::string& uid) const {
        const QString text = QString::fromStdString(uid);
        return std::any_of(model->devices().cbegin(), model->devices().cend(),
                           [&](const InputDevice& d) { return d.uid == text; });
    }
};

TEST_F(Model, ARecorderOnTheVirtualMicrophoneStartsTheEngineAndItsEndStopsIt) {
    AppModel& m = startModel();
    ASSERT_EQ(m.engineState(), AppModel::EngineState::Ready);
    // That no start happened can be shown only after the pending events have been handled.
    settle();
    EXPECT_EQ(engineCalls().starts, 0) << "no other program records: the engine stays idle";
    EXPECT_FALSE(m.micInUse());
    EXPECT_EQ(m.selectedMicUID(), QString::fromLatin1(kMic48)) << "the default input is chosen";

    rig->openRecorder(kVirtualMic);
    ASSERT_TRUE(waitFor([&] { return m.isProcessing(); })) << m.lastError().toStdString();
    EXPECT_TRUE(m.micInUse());
    EXPECT_EQ(engineCalls().starts, 1);
    EXPECT_EQ(engineCalls().lastStartInput, rig->idOf(kMic48));
    EXPECT_TRUE(m.lastError().isEmpty());
    EXPECT_GT(m.latencyMs(), 0);

    rig->closeRecorder(kVirtualMic);
    ASSERT_TRUE(waitFor([&] { return !m.isProcessing(); }));
    settle();
    EXPECT_FALSE(m.micInUse());
    EXPECT_EQ(engineCalls().stops, 1);
    // Both levels return to -120 when processing ends, so the last measured value does not stay on
    // show.
    EXPECT_EQ(m.inputLevelDb(), -120.0f);
    EXPECT_EQ(m.outputLevelDb(), -120.0f);
}

TEST_F(Model, RemovingTheSelectedInputReplacesAndStoresTheChoice) {
    const std::string uid = rig->uniqueUid("usb");
    rig->addInput(uid, "USB Microphone", 48000, 1, false);
    AppModel& m = startModel();
    ASSERT_TRUE(waitFor([&] { return listed(uid); }));
    m.setSelectedMicUID(QString::fromStdString(uid));
    // Checked before the unplugging, so that the later check proves the stored value was
    // overwritten and not merely left from the launch.
    EXPECT_EQ(storedSetting("selectedMicUID").toString().toStdString(), uid);

    rig->removeInput(uid);
    ASSERT_TRUE(waitFor([&] { return !listed(uid); }));
    EXPECT_EQ(m.selectedMicUID(), QString::fromLatin1(kMic48)) << "the default input replaces it";
    EXPECT_EQ(storedSetting("selectedMicUID").toString(), QString::fromLatin1(kMic48));
}

TEST_F(Model, MakingCalmoraTheDefaultInputChangesTheServersDefault) {
    AppModel& m = startModel();
    EXPECT_FALSE(m.calmoraIsDefaultInput());

    m.makeCalmoraDefaultInput();
    // The model's own change is visible at once, while the outside change further down arrives as
    // an event and has to be awaited.
    EXPECT_TRUE(m.calmoraIsDefaultInput());
    EXPECT_EQ(calmora_default_input_device(), rig->idOf(kVirtualMic));
    EXPECT_TRUE(m.lastError().isEmpty());
    EXPECT_EQ(m.selectedMicUID(), QString::fromLatin1(kMic48))
        << "the virtual microphone is never chosen";

    rig->setDefaultInputExternally(kMic48);
    EXPECT_TRUE(waitFor([&] { return !m.calmoraIsDefaultInput(); }));
}

TEST_F(Model, TheSamePairStartsOnceAndAMicrophoneChangeRestartsWithoutAStop) {
    AppModel& m = processingModel();
    ASSERT_EQ(engineCalls().starts, 1);
    // The microphone and the bridge are the same pair as in the running start, so repeated calls
    // must not add to the count.
    m.reconcile();
    m.reconcile();
    settle();
    EXPECT_EQ(engineCalls().starts, 1);

    QSignalSpy processing(&m, &AppModel::isProcessingChanged);
    // Two changes before either start has answered: the first answer is stale.
    m.setSelectedMicUID(QString::fromLatin1(kMic44));
    m.setSelectedMicUID(QString::fromLatin1(kBuiltIn));
    settle();
    // One start from processingModel plus one for each of the two microphone changes.
    EXPECT_EQ(engineCalls().starts, 3);
    EXPECT_EQ(engineCalls().stops, 0) << "the engine's start replaces the running capture";
    EXPECT_EQ(engineCalls().lastStartInput, rig->idOf(kBuiltIn));
    // The flag is true both before and after, so this one signal stands for a published result,
    // not for a flip of the value.
    EXPECT_EQ(processing.count(), 1) << "only the current request's result is published";
    EXPECT_TRUE(m.isProcessing());
}

TEST_F(Model, TwoWatchdogTicksWithoutCaptureCallbacksRestartTheEngine) {
    AppModel& m = processingModel();
    // The count has to be above zero before it is frozen, or the first tick below would have no
    // progress to see.
    ASSERT_TRUE(waitFor([] { return calmora_engine_input_callbacks(engineCalls().engine) > 0; }));
    // The frozen value is set before the switch, so that the count does not jump to an older
    // number when freezing begins.
    engineCalls().frozenCallbacks = calmora_engine_input_callbacks(engineCalls().engine);
    engineCalls().freezeCallbacks = true;
    m.watchdog(); // sees callbacks since the start
    settle();
    // The first tick takes note of the callback count, the second finds it unchanged, and the
    // third finds it unchanged again and restarts. The number of starts is taken here so that the
    // two later checks are relative to it.
    const int starts = engineCalls().starts;

    m.watchdog();
    settle();
    EXPECT_EQ(engineCalls().starts, starts) << "one tick without callbacks does nothing";
    EXPECT_EQ(engineCalls().stops, 0);
    EXPECT_TRUE(m.isProcessing());

    m.watchdog();
    settle();
    EXPECT_EQ(engineCalls().stops, 1);
    EXPECT_EQ(engineCalls().starts, starts + 1) << "stopped and started again in the same tick";
    EXPECT_TRUE(m.isProcessing());
}

TEST_F(Model, TheEngineRunsOnlyWhenEveryConditionHolds) {
    CALMORA_REQUIRE_SIMULATION();
    struct Case {
        const char* what;
        // Runs on the fresh rig before the model exists, so a row can alter both the devices and
        // the environment the model is built from.
        std::function<void(AppModel::Environment&)> prepare;
        bool recorder;
        int starts;
    };
    // Looks the device up through rig at the time of the call. The table is built once, but SetUp
    // runs again for each row, so an ID fetched here in advance would belong to the earlier rig.
    const auto remove = [this](const char* uid) { sim()->removeDevice(rig->idOf(uid)); };
    const Case cases[] = {
        {"nobody records from the virtual microphone", [](auto&) {}, false, 0},
        {"the engine could not be created",
         [](auto&) { testDenoiser().failCreate = true; }, true, 0},
        {"microphone permission denied",
         [](auto& env) {
             env.micAccess = std::make_shared<FakeMicAccess>(MicAccess::Status::Denied);
         },
         true, 0},
        {"no bridge device", [&](auto&) { remove(kBridge); }, true, 0},
        {"no input device",
         [&](auto&) {
             remove(kMic48);
             remove(kMic44);
             remove(kBuiltIn);
         },
         true, 0},
        {"everything ready", [](auto&) {}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh devices and counters for each row, since starts is compared as an absolute number.
        // SetUp has to come before environment() and prepare, which work on what it creates.
        TearDown();
        SetUp();
        AppModel::Environment env = environment();
        c.prepare(env);
        // Opened before the model starts, so the model must find the recorder in the state at
        // launch.
        if (c.recorder) rig->openRecorder(kVirtualMic);
        AppModel& m = startModel(std::move(env));
        settle();
        // A tick retries a missing start, so rows with 0 show that the retry respects the
        // condition too, and the last row shows that a running engine is not started twice.
        m.watchdog();
        settle();
        EXPECT_EQ(engineCalls().starts, c.starts);
        EXPECT_EQ(m.isProcessing(), c.starts > 0);
        // Cleared by hand so that the engine of the next row can be created.
        testDenoiser().failCreate = false;
    }
}

TEST_F(Model, AFailedStartShowsTheEnginesMessageAndIsRetriedUntilItSucceeds) {
    CALMORA_REQUIRE_SIMULATION();
    AppModel& m = startModel();
    // The last argument limits the failure to one call: the first start fails and the retry from
    // the watchdog goes through.
    sim()->injectFailure(SimCall::Start, kStatusNoDevice, 1);
    QSignalSpy errors(&m, &AppModel::lastErrorChanged);
    rig->openRecorder(kVirtualMic);
    ASSERT_TRUE(waitFor([&] { return !m.lastError().isEmpty(); }));
    // The status is shown as its four characters: 560227702 is 0x21646576, and the bytes 21 64 65
    // 76 read '!dev'.
    EXPECT_EQ(m.lastError(), QStringLiteral("Couldn't start the Calmora bridge device (error '!dev')"));
    EXPECT_FALSE(m.isProcessing());
    EXPECT_EQ(m.latencyMs(), 0);
    settle();
    EXPECT_EQ(engineCalls().starts, 1) << "retried at the next tick, not at once";

    m.watchdog();
    settle();
    EXPECT_EQ(engineCalls().starts, 2);
    EXPECT_TRUE(m.isProcessing());
    EXPECT_TRUE(m.lastError().isEmpty()) << "a successful start clears the message";
    // One change sets the message and one clears it, so the failure was not published twice.
    EXPECT_EQ(errors.count(), 2);
}

TEST_F(Model, MicrophonePermissionIsAskedOnceAndItsAnswerDecidesTheStart) {
    CALMORA_REQUIRE_SIMULATION();
    struct Case {
        const char* what;
        MicAccess::Status status;
        // Empty when the status is already decided and no request is expected.
        std::optional<bool> answer;
        AppModel::MicPermission permission;
        int requests, starts;
    };
    const Case cases[] = {
        {"granted before launch", MicAccess::Status::Authorized, std::nullopt,
         AppModel::MicPermission::Granted, 0, 1},
        {"restricted", MicAccess::Status::Restricted, std::nullopt,
         AppModel::MicPermission::Denied, 0, 0},
        {"undetermined, then yes", MicAccess::Status::NotDetermined, true,
         AppModel::MicPermission::Granted, 1, 1},
        {"undetermined, then no", MicAccess::Status::NotDetermined, false,
         AppModel::MicPermission::Denied, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The test keeps its own share of the object, because env is moved into the model and the
        // answer is given afterwards.
        auto access = std::make_shared<FakeMicAccess>(c.status);
        AppModel::Environment env = environment();
        env.micAccess = access;
        // With a recorder already open, the permission alone decides whether the engine starts.
        rig->openRecorder(kVirtualMic);
        AppModel& m = startModel(std::move(env));
        settle();
        if (c.answer) {
            // The request has been made but not answered, and until then the model must claim
            // neither outcome.
            EXPECT_EQ(m.micPermission(), AppModel::MicPermission::Unknown);
            access->answer(*c.answer);
            settle();
        }
        m.watchdog(); // never asks again
        settle();
        EXPECT_EQ(m.micPermission(), c.permission);
        EXPECT_EQ(access->requests, c.requests);
        EXPECT_EQ(engineCalls().starts, c.starts);
    }
}

TEST_F(Model, TheWatchdogPicksUpAPermissionGrantedLater) {
    CALMORA_REQUIRE_SIMULATION();
    auto access = std::make_shared<FakeMicAccess>(MicAccess::Status::Denied);
    AppModel::Environment env = environment();
    env.micAccess = access;
    rig->openRecorder(kVirtualMic);
    AppModel& m = startModel(std::move(env));
    settle();
    EXPECT_EQ(engineCalls().starts, 0);
    // Changed without a callback, so the model can learn of it only by reading the status again at
    // a tick.
    access->current = MicAccess::Status::Authorized;
    m.watchdog();
    settle();
    EXPECT_EQ(m.micPermission(), AppModel::MicPermission::Granted);
    EXPECT_TRUE(m.isProcessing());
}

TEST_F(Model, RefreshingDevicesChoosesAMicrophoneOnlyWhenTheChosenOneIsMissing) {
    CALMORA_REQUIRE_SIMULATION();
    struct Case {
        const char* what;
        const char* stored; // nullptr: nothing stored
        std::function<void()> prepare;
        QString expected;
    };
    const auto remove = [this](const char* uid) { sim()->removeDevice(rig->idOf(uid)); };
    const Case cases[] = {
        {"first launch: the default input", nullptr, [] {}, QString::fromLatin1(kMic48)},
        {"a stored microphone that is present is kept", kMic44, [] {},
         QString::fromLatin1(kMic44)},
        {"an unplugged one: the default input", "gone", [] {}, QString::fromLatin1(kMic48)},
        {"the default is the virtual microphone: the first built-in one", nullptr,
         [&] { rig->setDefaultInputExternally(kVirtualMic); }, QString::fromLatin1(kBuiltIn)},
        {"no default, no built-in: the first one", nullptr,
         [&] {
             rig->setDefaultInputExternally(kVirtualMic);
             remove(kBuiltIn);
         },
         QString::fromLatin1(kMic48)},
        {"no devices: the stored UID is kept", "gone",
         [&] {
             remove(kMic48);
             remove(kMic44);
             remove(kBuiltIn);
         },
         QStringLiteral("gone")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.stored) {
            // The settings object goes out of scope before the model starts, and its destructor
            // writes the value out.
            QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
            settings.setValue(QStringLiteral("selectedMicUID"), QString::fromLatin1(c.stored));
        }
        c.prepare();
        // Removals and a changed default must have arrived before the launch, which makes its
        // choice from the devices it finds.
        rig->settle();
        AppModel& m = startModel();
        // Read without waiting: the choice is made by the time startModel returns.
        EXPECT_EQ(m.selectedMicUID(), c.expected);
        // The choice is stored even on a first launch, and in the last row the stored \"gone\"
        // survives because there is nothing to replace it.
        EXPECT_EQ(storedSetting("selectedMicUID").toString(), c.expected);
    }
}

TEST_F(Model, AnEqualDeviceListPublishesNothing) {
    AppModel& m = startModel();
    settle();
    QSignalSpy devices(&m, &AppModel::devicesChanged);
    QSignalSpy selected(&m, &AppModel::selectedMicUIDChanged);
    const std::string uid = rig->uniqueUid("other");
    rig->addInput(uid, "Other", 48000, 1, false);
    ASSERT_TRUE(waitFor([&] { return listed(uid); }));
    // The new input is one publication. The default moving to another microphone is the second,
    // and the repeated default and the tick add none.
    EXPECT_EQ(devices.count(), 1);
    rig->setDefaultInputExternally(kMic44); // event 1 with a list that differs only in isDefault
    ASSERT_TRUE(waitFor([&] { return devices.count() == 2; }));
    rig->setDefaultInputExternally(kMic44); // no change at all
    settle();
    m.watchdog();
    settle();
    EXPECT_EQ(devices.count(), 2);
    // The default moved from kMic48 to kMic44, yet the chosen microphone is still present, so the
    // selection does not follow it.
    EXPECT_EQ(selected.count(), 0);
}

TEST_F(Model, ARefusedDefaultInputChangeIsShown) {
    CALMORA_REQUIRE_SIMULATION();
    AppModel& m = startModel();
    sim()->injectFailure(SimCall::SetDefaultInputDevice, kStatusNoDevice, 1);
    m.makeCalmoraDefaultInput();
    // This message carries the status as a decimal number, unlike the engine's start message,
    // which shows it as characters.
    EXPECT_EQ(m.lastError(),
              QStringLiteral("Couldn't change the default microphone (error 560227702)."));
    EXPECT_FALSE(m.calmoraIsDefaultInput());

    m.makeCalmoraDefaultInput();
    EXPECT_TRUE(m.calmoraIsDefaultInput());
    EXPECT_FALSE(m.lastError().isEmpty()) << "a success does not clear an earlier message";

    sim()->removeDevice(rig->idOf(kVirtualMic));
    rig->settle();
    // Created after the removal, so that it counts messages from the last call alone.
    QSignalSpy errors(&m, &AppModel::lastErrorChanged);
    m.makeCalmoraDefaultInput();
    EXPECT_EQ(errors.count(), 0) << "without the driver: nothing, no message";
}

TEST_F(Model, WithoutADefaultInputCalmoraIsNotTheDefault) {
    CALMORA_REQUIRE_SIMULATION();
    // No inputs at all: the default input and the virtual microphone both read as 0.
    for (const char* uid : {kMic48, kMic44, kBuiltIn, kVirtualMic}) {
        sim()->removeDevice(rig->idOf(uid));
    }
    rig->settle();
    // Confirms the premise: a plain comparison of the two IDs would find 0 equal to 0 and report
    // Calmora as the default.
    ASSERT_EQ(calmora_default_input_device(), 0u);
    AppModel& m = startModel();
    EXPECT_FALSE(m.calmoraIsDefaultInput());
    EXPECT_TRUE(m.devices().isEmpty());
}

TEST_F(Model, StrengthReachesTheEngineAsAnAttenuationLimit) {
    CALMORA_REQUIRE_SIMULATION();
    AppModel& m = startModel();
    EXPECT_NEAR(engineCalls().attenuationDb, 100.0f, 1e-4) << "stored nothing: strength 1";
    struct Case {
        double strength;
        float db;
    };
    // The values follow 6 * (100 / 6)^strength: 0 gives 6 dB, 0.5 gives the square root of 600,
    // about 24.49 dB, and 1 gives 100 dB. Strengths outside 0 to 1 are limited, so 1.5 gives 100
    // and -0.2 gives 6.
    for (const Case c : {Case{0.0, 6.0f}, {0.25, 12.123093f}, {0.5, 24.4949f}, {0.75, 49.492320f},
                         {1.0, 100.0f}, {1.5, 100.0f}, {-0.2, 6.0f}}) {
        SCOPED_TRACE(c.strength);
        m.setStrength(c.strength);
        EXPECT_NEAR(engineCalls().attenuationDb, c.db, 1e-3);
        // The strength is stored as given; the limit applies to the decibel value alone, so 1.5
        // stays 1.5 in the settings.
        EXPECT_EQ(storedSetting("strength").toDouble(), c.strength);
    }
    m.setStrength(0.5);
    // Comparisons with NaN are false, so a range limit alone would not stop it. Non-finite values
    // leave both the strength and the engine as they were.
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        m.setStrength(bad);
        EXPECT_EQ(m.strength(), 0.5);
        EXPECT_NEAR(engineCalls().attenuationDb, 24.4949f, 1e-3);
    }

    // A stored "nan" reads as nothing stored.
    m.shutdown();
    // Destroys the first model before the settings are edited, so that the new one reads the
    // edited value at its construction. From here on m refers to a destroyed object.
    model.reset();
    {
        QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
        settings.setValue(QStringLiteral("strength"), QStringLiteral("nan"));
    }
    AppModel& again = startModel();
    EXPECT_EQ(again.strength(), 1.0);
    EXPECT_NEAR(engineCalls().attenuationDb, 100.0f, 1e-4);
}

TEST_F(Model, TheActivePresetAndNoiseRemovalReachTheEngine) {
    CALMORA_REQUIRE_SIMULATION();
    AppModel& m = startModel();
    EXPECT_TRUE(engineCalls().denoise);
    EXPECT_FALSE(engineCalls().voiceEnabled) << "\"natural\" switches the chain off";
    EXPECT_EQ(engineCalls().voiceLoudness, 0.0f);

    // A copy, so that the comparison values do not depend on the composer's state after the
    // switch.
    const VoicePreset studio = *m.composer()->preset(QStringLiteral("studio"));
    m.composer()->setActiveID(QStringLiteral("studio"));
    // Checked without waiting, because preset and noise settings reach the engine within the
    // setter's call.
    EXPECT_TRUE(engineCalls().voiceEnabled);
    EXPECT_EQ(engineCalls().voiceLoudness, static_cast<float>(studio.loudness));
    EXPECT_EQ(engineCalls().voiceBass, static_cast<float>(studio.bass));

    m.setNoiseCancellation(false);
    EXPECT_FALSE(engineCalls().denoise);
    EXPECT_EQ(storedSetting("noiseCancellation").toString(), QStringLiteral("false"));
    EXPECT_TRUE(engineCalls().voiceEnabled) << "the chain does not depend on noise removal";
}

TEST_F(Model, TheMeterTimerRunsWhileThePanelIsVisibleAndTheEngineProcesses) {
    AppModel& m = processingModel();
    EXPECT_FALSE(m.metersRunning());
    m.setPanelVisible(true);
    EXPECT_TRUE(m.metersRunning());
    QSignalSpy input(&m, &AppModel::inputLevelDbChanged);
    m.meterTick();
    EXPECT_EQ(input.count(), 1);
    m.setPanelVisible(false);
    EXPECT_FALSE(m.metersRunning());
    m.setPanelVisible(true);
    EXPECT_TRUE(m.metersRunning());

    rig->closeRecorder(kVirtualMic);
    ASSERT_TRUE(waitFor([&] { return !m.isProcessing(); }));
    // The panel is still visible here, so the end of processing stops the timer by itself.
    EXPECT_FALSE(m.metersRunning());
    EXPECT_EQ(m.inputLevelDb(), -120.0f);
}

TEST_F(Model, UsageCountsOnlyWhileCleaningAndAtMostFiveSecondsATick) {
    AppModel& m = startModel();
    uptime += 1.0;
    // This idle tick still moves the reference time. The next one counts 1 second, not the 2 that
    // have passed since the launch.
    m.tickUsage();
    EXPECT_EQ(m.stats()->today(), 0.0) << "not processing";

    rig->openRecorder(kVirtualMic);
    ASSERT_TRUE(waitFor([&] { return m.isProcessing(); }));
    ASSERT_TRUE(m.isCleaning());
    uptime += 1.0;
    m.tickUsage();
    EXPECT_DOUBLE_EQ(m.stats()->today(), 1.0);
    // The step is cut to 5 seconds, which takes the total from 1 to 6 and not to 3601.
    uptime += 3600.0; // the machine slept
    m.tickUsage();
    EXPECT_DOUBLE_EQ(m.stats()->today(), 6.0);
    uptime -= 10.0; // a clock that went back adds nothing
    m.tickUsage();
    EXPECT_DOUBLE_EQ(m.stats()->today(), 6.0);

    // The engine goes on processing, but with noise removal off the time no longer counts as
    // cleaning.
    m.setNoiseCancellation(false);
    EXPECT_FALSE(m.isCleaning());
    uptime += 1.0;
    m.tickUsage();
    EXPECT_DOUBLE_EQ(m.stats()->today(), 6.0);
}

TEST_F(Model, UsageAcrossMidnightGoesToTheDayOfEachTick) {
    now = QDateTime(QDate(2026, 3, 9), QTime(23, 59, 59));
    AppModel& m = startModel();
    rig->openRecorder(kVirtualMic);
    ASSERT_TRUE(waitFor([&] { return m.isProcessing(); }));
    uptime += 1.0;
    m.tickUsage();
    // The clock moves from 23:59:59 to 00:00:01. The step of 2 seconds is not split at midnight:
    // all of it goes to the new day.
    now = now.addSecs(2);
    uptime += 2.0;
    m.tickUsage();
    const QMap<QString, double>& days = m.stats()->days();
    EXPECT_DOUBLE_EQ(days.value(QStringLiteral("2026-03-09")), 1.0);
    EXPECT_DOUBLE_EQ(days.value(QStringLiteral("2026-03-10")), 2.0);
    EXPECT_DOUBLE_EQ(m.stats()->today(), 2.0);
}

TEST_F(Model, QuittingWhileTheEngineLoadsNeverStartsItAndFreesIt) {
    // Set before the model starts, so that the creation is certain to be held when shutdown is
    // called.
    engineCalls().holdCreate = true;
    rig->openRecorder(kVirtualMic);
    AppModel& m = makeModel();
    m.start();
    ASSERT_TRUE(waitFor([] { return engineCalls().createStarted.load(); }));
    // shutdown blocks this thread until the creation ends, so another thread has to release it.
    // The delay gives shutdown time to begin waiting.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engineCalls().holdCreate = false;
    });
    m.shutdown(); // waits for the creation
    release.join();
    EXPECT_EQ(engineCalls().creates, 1);
    EXPECT_EQ(engineCalls().destroys, 1);
    EXPECT_EQ(testDenoiser().live, 0);
    settle();
    // The creation did finish, but its result is not published after shutdown, so the state never
    // leaves Loading.
    EXPECT_EQ(m.engineState(), AppModel::EngineState::Loading);
    EXPECT_EQ(engineCalls().starts, 0);
    m.shutdown(); // safe twice
    model.reset();
    // The destructor must not free the engine again after shutdown has done so.
    EXPECT_EQ(engineCalls().destroys, 1);
}

TEST_F(Model, AfterShutdownNothingReachesTheModel) {
    AppModel& m = startModel();
    settle();
    QSignalSpy processing(&m, &AppModel::isProcessingChanged);
    QSignalSpy inUse(&m, &AppModel::micInUseChanged);
    engineCalls().holdStart = true;
    rig->openRecorder(kVirtualMic);
    // The start is counted before it completes, so this returns while the engine call is still
    // held.
    ASSERT_TRUE(waitFor([] { return engineCalls().starts > 0; }));
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engineCalls().holdStart = false;
    });
    m.shutdown(); // waits for the start, whose result is then still on its way
    release.join();
    EXPECT_EQ(engineCalls().destroys, 1);
    m.setPanelVisible(true);
    rig->closeRecorder(kVirtualMic); // the watcher no longer calls the model
    rig->settle();
    // Delivers whatever is still queued. Without it the zero below could mean that the result had
    // not arrived yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(processing.count(), 0) << "the start's result publishes nothing";
    // The one signal is the recorder's opening before shutdown; its closing afterwards adds none.
    EXPECT_EQ(inUse.count(), 1);
    EXPECT_FALSE(m.metersRunning());
    EXPECT_EQ(testDenoiser().live, 0);
}

} // namespace
