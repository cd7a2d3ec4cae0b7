// What the panel computes from the model's values, the e-mail form's rules and where the panel
// window goes.
#include "ui/panel/menu_bar_panel.h"
#include "ui/panel/panel_logic.h"
#include "ui/panel/sign_in_logic.h"

#include "app/app_model.h"
#include "app/voice_preset.h"

#include <QObject>

#include <gtest/gtest.h>

using namespace calmora;
using Step = PanelLogic::SetupStep;
using Status = PanelLogic::Status;
using Driver = AppModel::DriverState;
using Permission = AppModel::MicPermission;
using Engine = AppModel::EngineState;

// Each row that meets several obstacles at once expects the earliest one: driver, then permission,
// then engine, then sign-in. The Installing row also has a denied permission, a loading engine and
// a pending sign-in, and still expects InstallingDriver.
TEST(PanelLogic, SetupStepAndStatusFollowTheOrderOfSetup) {
    struct Case {
        Driver driver;
        Permission permission;
        Engine engine;
        // processing and noise count only once the step is None. The Checking row sets both and
        // still expects Setup; with nothing left to set up, processing with noise gives Active,
        // processing without noise gives Bypassed, and no processing gives Standby.
        bool needsSignIn, processing, noise;
        Step step;
        Status status;
        const char* label;
    };
    const Case cases[] = {
        {Driver::Checking, Permission::Granted, Engine::Ready, false, true, true,
         Step::CheckingDriver, Status::Setup, "Setup"},
        {Driver::Installing, Permission::Denied, Engine::Loading, true, false, true,
         Step::InstallingDriver, Status::Setup, "Setup"},
        {Driver::NotInstalled, Permission::Granted, Engine::Ready, false, false, true,
         Step::Driver, Status::Setup, "Setup"},
        {Driver::Outdated, Permission::Granted, Engine::Ready, false, false, true, Step::Driver,
         Status::Setup, "Setup"},
        {Driver::NotLoaded, Permission::Granted, Engine::Ready, false, false, true, Step::Driver,
         Status::Setup, "Setup"},
        {Driver::Failed, Permission::Granted, Engine::Ready, false, false, true, Step::Driver,
         Status::Setup, "Setup"},
        // A denied permission comes before a model that is still loading.
        {Driver::Ready, Permission::Denied, Engine::Loading, false, false, true, Step::Permission,
         Status::Setup, "Setup"},
        {Driver::Ready, Permission::Granted, Engine::Loading, false, false, true,
         Step::LoadingModel, Status::Setup, "Setup"},
        {Driver::Ready, Permission::Granted, Engine::Failed, true, false, true, Step::ModelFailed,
         Status::Setup, "Setup"},
        {Driver::Ready, Permission::Granted, Engine::Ready, true, true, true, Step::SignIn,
         Status::Setup, "Setup"},
        // An unknown permission blocks nothing.
        {Driver::Ready, Permission::Unknown, Engine::Ready, false, false, true, Step::None,
         Status::Standby, "Standby"},
        {Driver::Ready, Permission::Granted, Engine::Ready, false, true, true, Step::None,
         Status::Active, "Active"},
        {Driver::Ready, Permission::Granted, Engine::Ready, false, true, false, Step::None,
         Status::Bypassed, "Off"},
        {Driver::Ready, Permission::Granted, Engine::Ready, false, false, false, Step::None,
         Status::Standby, "Standby"},
    };
    for (const Case& c : cases) {
        // A failing expectation names only the line in the loop, so the trace adds the inputs that
        // identify the row, with the enumerators as numbers.
        SCOPED_TRACE(testing::Message() << "driver " << static_cast<int>(c.driver) << ", permission "
                                        << static_cast<int>(c.permission) << ", engine "
                                        << static_cast<int>(c.engine) << ", sign-in "
                                        << c.needsSignIn);
        const Step step = PanelLogic::setupStep(static_cast<int>(c.driver),
                                                static_cast<int>(c.permission),
                                                static_cast<int>(c.engine), c.needsSignIn);
        EXPECT_EQ(step, c.step);
        // The status is derived from the step just computed, not from the row's expected one, so a
        // wrong step can fail the later expectations of the same row too.
        const Status status = PanelLogic::status(step, c.processing, c.noise);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(PanelLogic::statusLabel(status).toStdString(), c.label);
    }
    // Only the steps that wait on work in progress are checked for a progress text. The ellipsis
    // is outside ASCII, hence fromUtf8 rather than a Latin-1 comparison.
    EXPECT_EQ(PanelLogic::progressText(Step::CheckingDriver), QString::fromUtf8("Checking audio driver…"));
    EXPECT_EQ(PanelLogic::progressText(Step::InstallingDriver),
              QString::fromUtf8("Installing audio driver…"));
    EXPECT_EQ(PanelLogic::progressText(Step::LoadingModel), QString::fromUtf8("Loading noise model…"));
}

// Every row passes the same error text, but only Failed expects it as the message; the other
// states must ignore it. Ready has no wording of its own and expects the same texts as
// NotInstalled.
TEST(PanelLogic, DriverCardTextsByState) {
    struct Case {
        Driver driver;
        const char* title;
        const char* message;
        const char* button;
    };
    const Case cases[] = {
        {Driver::NotInstalled, "Install the audio driver",
         "Adds “Calmora Microphone” to your computer. No password needed.", "Install driver"},
        {Driver::Outdated, "Update the audio driver",
         "This version of Calmora comes with a newer virtual microphone.", "Update driver"},
        {Driver::NotLoaded, "Finish setting up",
         "The driver is installed but the sound server hasn't loaded it yet. Reinstalling reloads "
         "it, which takes a second.",
         "Try again"},
        {Driver::Failed, "Driver setup didn't finish", "pactl: <b>refused</b>", "Try again"},
        {Driver::Ready, "Install the audio driver",
         "Adds “Calmora Microphone” to your computer. No password needed.", "Install driver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const int state = static_cast<int>(c.driver);
        EXPECT_EQ(PanelLogic::driverTitle(state), QString::fromUtf8(c.title));
        // The markup in the error text has to come back unchanged, neither stripped nor escaped.
        EXPECT_EQ(PanelLogic::driverMessage(state, QStringLiteral("pactl: <b>refused</b>")),
                  QString::fromUtf8(c.message));
        EXPECT_EQ(PanelLogic::driverButton(state), QString::fromUtf8(c.button));
        EXPECT_EQ(PanelLogic::driverFailed(state), c.driver == Driver::Failed);
    }
}

TEST(PanelLogic, StrengthMeterAndDelayTexts) {
    // The values sit on both sides of each threshold: 0.3399 is still Gentle while 0.34 is
    // Balanced, and 0.9499 is still Balanced while 0.95 is Maximum. A threshold therefore belongs
    // to the stronger label.
    const std::pair<double, const char*> strengths[] = {
        {0.0, "Gentle"},    {0.3399, "Gentle"},    {0.34, "Balanced"},
        {0.9499, "Balanced"}, {0.95, "Maximum"}, {1.0, "Maximum"}};
    for (const auto& [strength, label] : strengths) {
        SCOPED_TRACE(strength);
        EXPECT_EQ(PanelLogic::strengthLabel(strength).toStdString(), label);
    }
    // The fill is linear in decibels from -60 to 0 and clamped outside that range: -6 dB gives (-6
    // + 60) / 60 = 0.9, -120 dB stays at 0 and +3 dB stays at 1.
    const std::pair<float, double> meters[] = {{-120.0f, 0.0}, {-60.0f, 0.0}, {-30.0f, 0.5},
                                               {-6.0f, 0.9},   {0.0f, 1.0},   {3.0f, 1.0}};
    for (const auto& [db, fill] : meters) {
        SCOPED_TRACE(db);
        EXPECT_NEAR(PanelLogic::meterFill(db), fill, 1e-6);
    }
    // NaN needs a check of its own because every ordered comparison with it is false, so clamping
    // to a range does not reliably catch it. It has to read as an empty meter.
    EXPECT_EQ(PanelLogic::meterFill(std::numeric_limits<float>::quiet_NaN()), 0.0);
    // A delay of zero yields empty text rather than "0 ms". A null and an empty QString compare
    // equal, so either would pass.
    EXPECT_EQ(PanelLogic::delayText(0), QString());
    EXPECT_EQ(PanelLogic::delayText(42), QString::fromUtf8("Added delay ≈ 42 ms"));
}

// A given name wins; without one, the part of the address before the at sign is used, or the whole
// text if it has none. With the flag false and both texts empty, the chip falls back to "Account".
TEST(PanelLogic, ChipNameAndPickerOptions) {
    EXPECT_EQ(PanelLogic::chipName(QStringLiteral("Ana"), true, QStringLiteral("a@b.c")),
              QStringLiteral("Ana"));
    EXPECT_EQ(PanelLogic::chipName(QString(), true, QStringLiteral("ana.maria@example.org")),
              QStringLiteral("ana.maria"));
    EXPECT_EQ(PanelLogic::chipName(QString(), true, QStringLiteral("no-at-sign")),
              QStringLiteral("no-at-sign"));
    EXPECT_EQ(PanelLogic::chipName(QString(), false, QString()), QStringLiteral("Account"));

    // User presets come after every built-in one; a blank name shows as "Untitled preset".
    QObject composer;
    VoicePreset mine;
    mine.id = QStringLiteral("custom-1");
    mine.name = QStringLiteral("   ");
    // A plain QObject is enough here because the presets are found through the property named
    // "custom", which setProperty adds dynamically. The list has to be stored as
    // QList<VoicePreset> for it to be read back as that type.
    composer.setProperty("custom", QVariant::fromValue(QList<VoicePreset>{mine}));
    const QVariantList options = PanelLogic::presetOptions(&composer);
    // This is an assertion, not an expectation, because the loop below indexes options by the
    // number of built-ins and would run past the end of a shorter list.
    ASSERT_EQ(options.size(), VoicePreset::builtIns().size() + 1);
    for (qsizetype i = 0; i < VoicePreset::builtIns().size(); ++i)
        EXPECT_EQ(options[i].toMap().value("id").toString(), VoicePreset::builtIns()[i].id);
    EXPECT_EQ(options.last().toMap().value("name").toString(), QStringLiteral("Untitled preset"));
    // Looking a preset up by its id must apply the same replacement for a blank name as the list
    // of options does.
    EXPECT_EQ(PanelLogic::presetName(&composer, QStringLiteral("custom-1")),
              QStringLiteral("Untitled preset"));

    EXPECT_TRUE(PanelLogic::deviceOptions({}).isEmpty());
    const QVariantList devices{QVariantMap{{"uid", "mic-a"}, {"name", "Desk <b>mic</b>"}}};
    // Device names are passed through as they are, markup included. A uid that is not in the list
    // gives an empty name.
    EXPECT_EQ(PanelLogic::deviceName(devices, QStringLiteral("mic-a")), QStringLiteral("Desk <b>mic</b>"));
    EXPECT_EQ(PanelLogic::deviceName(devices, QStringLiteral("gone")), QString());
}

TEST(SignInLogic, AddressShape) {
    // The check is loose. Outer white space is ignored and a dot is required after the at sign, so
    // "a.b@example" fails although it has a dot earlier. An inner space is refused, yet an inner
    // tab, a second at sign and a trailing dot are all accepted.
    const std::pair<const char*, bool> cases[] = {
        {"ana@example.org", true},
        {"  Ana@Example.ORG \n", true},
        {"@example.org", false},
        {"ana@example", false},
        {"ana maria@example.org", false},
        {"ana@example.", true},
        {"ana@x@y.org", true},
        {"a.b@example", false},
        {"", false},
        {"ana\t@example.org", true},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SignInLogic::isEmail(QString::fromUtf8(text)), valid);
    }
    // Normalizing trims the ends, the newline included, and lowers the case of the whole address,
    // not just the domain.
    EXPECT_EQ(SignInLogic::normalizedEmail(QStringLiteral("  Ana@Example.ORG \n")),
              QStringLiteral("ana@example.org"));
}

TEST(SignInLogic, SubmitNeedsAnAddressAndThePasswordOfTheMode) {
    using Mode = SignInLogic::Mode;
    const QString email = QStringLiteral("ana@example.org");
    struct Case {
        Mode mode;
        QString email, password;
        bool can;
    };
    // Signing in takes any non-empty password, signing up needs eight characters and a reset
    // ignores the password. Eight spaces pass, so the password is not trimmed. In the accented
    // row, three letters with combining accents, one emoji with a skin tone and "abc" make 7
    // characters but 13 UTF-16 units, so counting units would wrongly accept it.
    const Case cases[] = {
        {Mode::SignIn, email, QStringLiteral("x"), true},
        {Mode::SignIn, email, QString(), false},
        {Mode::SignIn, QStringLiteral("ana"), QStringLiteral("secret"), false},
        {Mode::SignUp, email, QStringLiteral("1234567"), false},
        {Mode::SignUp, email, QStringLiteral("12345678"), true},
        {Mode::SignUp, email, QStringLiteral("        "), true},
        // Seven user-perceived characters, more UTF-16 units.
        {Mode::SignUp, email, QString::fromUtf8("e\u0301e\u0301e\u0301\U0001F44D\U0001F3FDabc"), false},
        {Mode::Forgot, email, QString(), true},
        {Mode::Forgot, QStringLiteral("@x.org"), QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " " << c.email.toStdString()
                                        << " '" << c.password.toStdString() << "'");
        EXPECT_EQ(SignInLogic::canSubmit(c.mode, c.email, c.password), c.can);
    }
    // While a request is under way the waiting text replaces the title of the mode.
    EXPECT_EQ(SignInLogic::buttonTitle(Mode::SignUp, true), QString::fromUtf8("Please wait…"));
    EXPECT_EQ(SignInLogic::buttonTitle(Mode::Forgot, false), QStringLiteral("Send reset link"));
}

TEST(MenuBarPanel, PlacementUnderATopBarAboveABottomOneInsideTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(336, 500);
    struct Case {
        const char* name;
        QRect anchor, available;
        QPoint at;
    };
    // The panel is centred on the anchor, kept 4 pixels away from it, then clamped to the
    // available area. In the first row the centre is x = 911, and 911 - 336 / 2 = 743. In the
    // second, y is 2 + 24 + 4 = 30, while x would be 1733 and is held at 1920 - 336 = 1584. In the
    // last, 1070 - 4 - 500 = 566 is pulled up to 1040 - 500 = 540.
    const Case cases[] = {
        {"top bar, middle", QRect(900, 0, 24, 24), QRect(0, 28, 1920, 1052), QPoint(743, 28)},
        {"top bar, right edge", QRect(1890, 2, 24, 24), QRect(0, 28, 1920, 1052),
         QPoint(1584, 30)},
        {"bottom bar, left edge", QRect(4, 1050, 24, 24), QRect(0, 0, 1920, 1044),
         QPoint(0, 544)},
        {"click point only", QRect(1000, 1070, 1, 1), QRect(0, 0, 1920, 1040), QPoint(832, 540)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(panelPlacement(c.anchor, panel, screen, c.available), c.at);
    }
}
