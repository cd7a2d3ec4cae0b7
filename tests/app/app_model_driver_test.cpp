// The application model's side of the virtual devices, the update checker and the file cleaner, on
// the simulation with the real engine.
#include "app/driver_installer.h"
#include "support/app_model_fixture.h"

#include <QSettings>

namespace calmora::testing {
namespace {

using Driver = AppModel::DriverState;

class AppModelDriver : public AppModelFixture {
protected:
    AppModelDriver() : AppModelFixture(audio::Backend::Simulated) {}

    // The server without the virtual devices (they vanish as in a server restart).
    void dropVirtualDevices() {
        sim()->removeDevice(rig->idOf(audio::testing::kVirtualMic));
        sim()->removeDevice(rig->idOf(audio::testing::kBridge));
        rig->settle();
    }
};

TEST_F(AppModelDriver, InstallLoadsTheDevicesAndTheWatcherFollowsTheNewMicrophone) {
    AppModel& m = startModel();
    EXPECT_EQ(m.driverState(), Driver::Ready); // the rig's own devices
    dropVirtualDevices();
    ASSERT_TRUE(waitFor([&] { return m.driverState() == Driver::NotInstalled; }));

    m.installDriver();
    EXPECT_EQ(m.driverState(), Driver::Installing);
    m.watchdog(); // leaves an installation alone
    EXPECT_EQ(m.driverState(), Driver::Installing);
    ASSERT_TRUE(waitFor([&] { return m.driverState() == Driver::Ready; }));
    EXPECT_TRUE(m.driverMessage().isEmpty());
    EXPECT_TRUE(m.lastError().isEmpty());

    // Another program opens the new microphone: the model hears of it and starts the engine.
    const audio::DeviceId mic = rig->idOf(DriverInstaller::kMicrophoneUID);
    ASSERT_NE(mic, audio::kNoDevice);
    sim()->setExternalClients(mic, 1);
    ASSERT_TRUE(waitFor([&] { return m.isProcessing(); }));
    sim()->setExternalClients(mic, 0);
}

TEST_F(AppModelDriver, StartWithTheRecordLoadsMissingDevicesAndAFailureShowsItsText) {
    QSettings(QStringLiteral("Calmora"), QStringLiteral("Calmora"))
        .setValue(QLatin1String(DriverInstaller::kRecordKey), DriverInstaller::kVersion);
    dropVirtualDevices();
    sim()->refuseModuleLoads("module-remap-source", "Module initialization failed", 1);
    AppModel& m = startModel();
    ASSERT_TRUE(waitFor([&] { return m.driverState() == Driver::Failed; }));
    settle(); // the device events of the failed load leave the text in place
    EXPECT_EQ(m.driverMessage(), QStringLiteral("The sound server refused the virtual microphone: "
                                                "Module initialization failed."));
    m.installDriver(); // the driver card's button
    ASSERT_TRUE(waitFor([&] { return m.driverState() == Driver::Ready; }));
    EXPECT_TRUE(m.driverMessage().isEmpty());
}

TEST_F(AppModelDriver, UpdatesAndTheCleanerAreChildrenOfTheModel) {
    AppModel& m = makeModel();
    ASSERT_NE(m.updates(), nullptr);
    EXPECT_EQ(m.updates()->state(), UpdateChecker::State::Idle);
    FileCleaner* cleaner = m.cleaner();
    ASSERT_NE(cleaner, nullptr);
    EXPECT_EQ(m.cleaner(), cleaner);
    EXPECT_EQ(cleaner->parent(), &m);
    EXPECT_EQ(cleaner->presetID(), m.composer()->activeID());
    EXPECT_TRUE(cleaner->blockedReason().isEmpty()); // no backend configured: no gate
}

} // namespace
} // namespace calmora::testing
