// The application model without a running engine: its stored settings, launch at login through
// the autostart entry and the strength mapping.
#include "app/app_model.h"
#include "app/launch_at_login.h"
#include "support/app_test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace calmora;
using namespace calmora::testing;

namespace {

// Checks the application model without starting its engine, and the autostart entry that launch at
// login writes. The settings cases write values through this function, build an AppModel, which
// reads them in its constructor, and compare what it reports. The launch cases write an entry into
// a temporary folder, read its Exec line back with execLine and split it with parseExec, so they
// compare the arguments a session would run and not the quoting chosen. The last cases run an
// entry with the desktop's own launcher and show how the model reports a refusal.
QSettings userSettings() {
    return QSettings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
}

// A model that never touches the engine (it is not started).
AppModel::Environment quietEnvironment(const QString& autostartDir = {}) {
    AppModel::Environment env;
    // Points at a folder of the test, so that switching launch at login never touches the
    // autostart entry of the user who runs the tests.
    env.launchAtLogin.emplace(autostartDir.isEmpty() ? appTestRoot() + QStringLiteral("/autostart")
                                                     : autostartDir,
                              QStringLiteral("/usr/bin/calmora"));
    // Without timers no tick can change the model between two checks.
    env.runTimers = false;
    return env;
}

class AppModelSettings : public ::testing::Test {
protected:
    // The stored settings outlive a model, so values from an earlier case would otherwise be read
    // by the next.
    void SetUp() override { clearUserSettings(); }
};

TEST_F(AppModelSettings, StoredValuesAreTakenOnlyWhenTheyHaveTheRightForm) {
    struct Case {
        const char* what;
        QVariant noise, strength, mic; // invalid: nothing stored
        bool expectedNoise;
        double expectedStrength;
        QString expectedMic;
    };
    const Case cases[] = {
        {"nothing stored", {}, {}, {}, true, 1.0, QString()},
        {"as written", QStringLiteral("false"), QStringLiteral("0.25"), QStringLiteral("desk"),
         false, 0.25, QStringLiteral("desk")},
        {"out of range strength is kept (the mapping limits it)", QStringLiteral("true"),
         QStringLiteral("1.5"), {}, true, 1.5, QString()},
        {"a number is not a Boolean", QStringLiteral("0"), QStringLiteral("-0.2"), {}, true, -0.2,
         QString()},
        {"other words", QStringLiteral("yes"), QStringLiteral("loud"), {}, true, 1.0, QString()},
        {"not a finite number", QStringLiteral("FALSE"), QStringLiteral("nan"), {}, true, 1.0,
         QString()},
        {"infinity", {}, QStringLiteral("inf"), {}, true, 1.0, QString()},
        {"empty text", QString(), QString(), QString(), true, 1.0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearUserSettings();
        {
            // Lives in its own block, because the destructor writes the values out and the model
            // below must find them.
            QSettings settings = userSettings();
            if (c.noise.isValid()) settings.setValue(QStringLiteral("noiseCancellation"), c.noise);
            if (c.strength.isValid()) settings.setValue(QStringLiteral("strength"), c.strength);
            if (c.mic.isValid()) settings.setValue(QStringLiteral("selectedMicUID"), c.mic);
        }
        AppModel model(quietEnvironment());
        // Just the exact words are taken: \"FALSE\", \"0\" and \"yes\" all fall back to the
        // default, which is true.
        EXPECT_EQ(model.noiseCancellation(), c.expectedNoise);
        EXPECT_EQ(model.strength(), c.expectedStrength);
        EXPECT_EQ(model.selectedMicUID(), c.expectedMic);
    }
}

TEST_F(AppModelSettings, SettersStoreWhatTheyPublish) {
    {
        AppModel model(quietEnvironment());
        QSignalSpy mic(&model, &AppModel::selectedMicUIDChanged);
        QSignalSpy noise(&model, &AppModel::noiseCancellationChanged);
        QSignalSpy strength(&model, &AppModel::strengthChanged);
        // The selection is empty from the start, so this is no change: it is neither signalled nor
        // stored.
        model.setSelectedMicUID(QString());
        EXPECT_EQ(mic.count(), 0) << "unchanged";
        EXPECT_FALSE(userSettings().contains(QStringLiteral("selectedMicUID")));
        model.setSelectedMicUID(QStringLiteral("desk"));
        model.setNoiseCancellation(false);
        model.setStrength(0.3);
        model.setStrength(std::nan(""));
        model.setStrength(-INFINITY);
        EXPECT_EQ(model.strength(), 0.3) << "non-finite values are ignored";
        // One signal for each real change; the two non-finite strengths added none.
        EXPECT_EQ(mic.count(), 1);
        EXPECT_EQ(noise.count(), 1);
        EXPECT_EQ(strength.count(), 1);
    }
    // Read back from the file, as the next launch reads it.
    AppModel again(quietEnvironment());
    EXPECT_EQ(again.selectedMicUID(), QStringLiteral("desk"));
    EXPECT_FALSE(again.noiseCancellation());
    EXPECT_EQ(again.strength(), 0.3);
}

TEST(AppModelStrength, MapsToTheAttenuationLimit) {
    struct Case {
        double strength, db;
    };
    // The scale is geometric, so strength 0.5 gives the geometric mean of the two ends: the square
    // root of 6 * 100, about 24.49 dB. Values outside 0 to 1 take the nearer end.
    for (const Case c : {Case{0.0, 6.0}, {0.25, 12.123093}, {0.5, std::sqrt(600.0)}, {0.75, 49.492320},
                         {1.0, 100.0}, {1.5, 100.0}, {-0.2, 6.0}}) {
        SCOPED_TRACE(c.strength);
        EXPECT_NEAR(AppModel::attenuationDbForStrength(c.strength), c.db, 1e-4);
    }
}

TEST(AppModelSignIn, WithoutAConfiguredBackendNoSignInIsNeeded) {
    AppModel model(quietEnvironment());
    for (const auto state : {AccountManager::State::SignedOut, AccountManager::State::SigningIn,
                             AccountManager::State::SignedIn}) {
        model.account()->setStateForTesting(state, QStringLiteral("a@example.invalid"));
        EXPECT_FALSE(model.needsSignIn());
    }
}

TEST(AppModelShutdown, IsSafeWithoutStartAndTwice) {
    AppModel model(quietEnvironment());
    model.shutdown();
    model.shutdown();
    // A start that took effect would begin creating an engine that no later shutdown is certain to
    // free.
    model.start(); // after shutdown: nothing
    EXPECT_EQ(model.engineState(), AppModel::EngineState::Loading);
}

// --- launch at login -------------------------------------------------------------------------

// The arguments a desktop session runs for an Exec value: the file format's string escapes, then
// the Exec key's quoting, then "%%" as "%".
std::vector<QString> parseExec(const QString& raw) {
    // First pass: undoes the escapes of the file format. It must finish before the quotes are
    // read, because a backslash that belongs to the quoting is itself doubled in the file.
    QString value;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (raw[i] == u'\\' && i + 1 < raw.size()) {
            const QChar next = raw[++i];
            value += next == u's' ? QChar(u' ')
                     : next == u'n' ? QChar(u'\n')
                     : next == u't' ? QChar(u'\t')
                     : next == u'r' ? QChar(u'\r')
                                    : next;
        } else {
            value += raw[i];
        }
    }
    // Second pass: splits at spaces outside quotes. For \"/opt/My Apps/calmora\" in quotes
    // followed by --autostart, the inner space is copied as text and the result has two arguments.
    std::vector<QString> arguments;
    QString current;
    // Tracked apart from current, so that an empty pair of quotes still yields an empty argument.
    bool quoted = false, inArgument = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quoted) {
            if (c == u'\\' && i + 1 < value.size()) {
                // Inside quotes a backslash makes the next character plain text, so an escaped
                // quote does not end the argument.
                current += value[++i];
            } else if (c == u'"') {
                quoted = false;
            } else if (c == u'%' && i + 1 < value.size() && value[i + 1] == u'%') {
                current += c;
                // Skips the second percent sign, so 100%% becomes 100%.
                ++i;
            } else {
                current += c;
            }
        } else if (c == u' ') {
            // Several spaces in a row add no empty arguments.
            if (inArgument) arguments.push_back(current);
            current.clear();
            inArgument = false;
        } else if (c == u'"') {
            quoted = inArgument = true;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no space after it, so it is added here.
    if (inArgument) arguments.push_back(current);
    return arguments;
}

// Returns the text after the first \"Exec=\", or an empty string when the file cannot be opened or
// has no such line. parseExec then gives an empty list, which fails the comparisons below.
QString execLine(const QString& entryPath) {
    QFile file(entryPath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Exec=")) return QString::fromUtf8(line.mid(5));
    }
    return {};
}

class LaunchAtLoginTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Names a folder that does not exist yet, so switching on has to create it.
    QString autostart() const { return dir.path() + QStringLiteral("/autostart"); }
};

TEST_F(LaunchAtLoginTest, OnWritesTheEntryAndOffRemovesIt) {
    LaunchAtLogin launch(autostart(), QStringLiteral("/usr/bin/calmora"));
    EXPECT_FALSE(launch.isEnabled());
    QString error;
    EXPECT_TRUE(launch.setEnabled(false, &error)) << "an absent entry is already off";

    ASSERT_TRUE(launch.setEnabled(true, &error)) << error.toStdString();
    EXPECT_TRUE(launch.isEnabled());
    EXPECT_EQ(launch.entryPath(), autostart() + QStringLiteral("/com.calmora.Calmora.desktop"));
    EXPECT_EQ(parseExec(execLine(launch.entryPath())),
              (std::vector<QString>{QStringLiteral("/usr/bin/calmora"),
                                    QStringLiteral("--autostart")}));
    ASSERT_TRUE(launch.setEnabled(true, &error)) << "writing again replaces the entry";

    ASSERT_TRUE(launch.setEnabled(false, &error));
    EXPECT_FALSE(QFile::exists(launch.entryPath()));
    EXPECT_FALSE(launch.isEnabled());
}

TEST_F(LaunchAtLoginTest, AnEntrySwitchedOffByTheSessionCountsAsOff) {
    LaunchAtLogin launch(autostart(), QStringLiteral("/usr/bin/calmora"));
    struct Case {
        const char* extra;
        bool enabled;
    };
    for (const Case c : {Case{"", true}, {"Hidden=true\n", false}, {"Hidden=false\n", true},
                         {"X-GNOME-Autostart-enabled=false\n", false},
                         {"X-GNOME-Autostart-enabled=true\n", true}}) {
        SCOPED_TRACE(c.extra);
        // The entry is written by hand here, so its folder has to be made first.
        ASSERT_TRUE(QDir().mkpath(autostart()));
        QFile file(launch.entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("[Desktop Entry]\nType=Application\nExec=calmora\n") + c.extra);
        // Closed before the check, since unwritten data would still be in the buffer when
        // isEnabled reads the file.
        file.close();
        EXPECT_EQ(launch.isEnabled(), c.enabled);
    }
}

TEST_F(LaunchAtLoginTest, ProgramPathsWithSpecialCharactersRunExactly) {
    const QString odd[] = {
        QStringLiteral("/opt/My Apps/calmora"),
        QStringLiteral("/opt/say \"hi\"/it's/calmora"),
        QStringLiteral("/opt/100%/%f %u/calmora"),
        QStringLiteral("/opt/$HOME/`id`/calmora"),
        QStringLiteral("/opt/back\\slash\\\\/calmora"),
        QStringLiteral("/opt/tab\there;|&<>~*?#()/calmora"),
    };
    // Each path has characters that mean something to the file format, the quoting, the field
    // codes or a shell. Both parsing passes must give back the path unchanged.
    for (const QString& path : odd) {
        SCOPED_TRACE(path.toStdString());
        LaunchAtLogin launch(autostart(), path);
        QString error;
        ASSERT_TRUE(launch.setEnabled(true, &error)) << error.toStdString();
        EXPECT_EQ(parseExec(execLine(launch.entryPath())),
                  (std::vector<QString>{path, QStringLiteral("--autostart")}));
        // The validator is optional: without it the parse-back check above stands alone.
        if (!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty()) {
            QProcess validate;
            validate.start(QStringLiteral("desktop-file-validate"), {launch.entryPath()});
            ASSERT_TRUE(validate.waitForFinished(30000));
            EXPECT_EQ(validate.exitCode(), 0)
                << validate.readAllStandardOutput().toStdString()
                << validate.readAllStandardError().toStdString();
        }
    }
}

// The desktop's own launcher runs the entry: a program in an awkwardly named folder records the
// arguments it was given. (GLib looks for the program before it turns "%%" into "%", so it cannot
// load an entry whose program path holds a percent sign; the parse-back test covers that case.)
TEST_F(LaunchAtLoginTest, TheDesktopLauncherRunsTheProgramWithItsArguments) {
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty()) GTEST_SKIP() << "gio is not installed";
    const QString folder = dir.path() + QStringLiteral("/say \"hi\" it's $HOME `x` \\ & ;");
    // The folder's name combines quotes, a dollar sign, backquotes, a backslash and a semicolon,
    // so a launcher that passed it through a shell unquoted would not find the program.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/calmora");
    const QString record = dir.path() + QStringLiteral("/arguments");
    {
        // The block closes the script before it is run, because Linux refuses to execute a file
        // that is still open for writing.
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script writes its own path and then each argument on a line of its own. The record
        // lies outside the oddly named folder, so its path needs no more than single quotes.
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '%1'\n")
                         .arg(record)
                         .toUtf8());
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
    }
    LaunchAtLogin launch(autostart(), program);
    QString error;
    ASSERT_TRUE(launch.setEnabled(true, &error)) << error.toStdString();

    QProcess run;
    run.start(gio, {QStringLiteral("launch"), launch.entryPath()});
    ASSERT_TRUE(run.waitForFinished(30000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    QFile out(record);
    // The exit code of gio says nothing about the script having run, so this waits up to 30
    // seconds for the record to appear.
    for (int i = 0; i < 3000 && !out.exists(); ++i) QThread::msleep(10); // the launcher forks
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    QByteArray text = out.readAll();
    // The shell creates the record before printf fills it, so an early read may be empty or cut
    // short. It is read again from the start for up to 3 seconds until the last argument is there.
    for (int i = 0; i < 300 && !text.endsWith("--autostart\n"); ++i) {
        QThread::msleep(10);
        out.seek(0);
        text = out.readAll();
    }
    EXPECT_EQ(QString::fromUtf8(text), program + QStringLiteral("\n--autostart\n"));
}

TEST_F(LaunchAtLoginTest, TheModelShowsARefusalAndTheRealState) {
    // A file where the folder should be: the entry cannot be written.
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    {
        QFile blocker(autostart());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    AppModel model(quietEnvironment(autostart()));
    QSignalSpy status(&model, &AppModel::launchAtLoginChanged);
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(model.lastError().startsWith(QStringLiteral("Couldn't change Launch at Login: ")))
        << model.lastError().toStdString();
    // Longer than the prefix, so a reason follows it.
    EXPECT_GT(model.lastError().size(), QStringLiteral("Couldn't change Launch at Login: ").size());
    EXPECT_FALSE(model.launchAtLogin());
    EXPECT_EQ(status.count(), 1) << "published every time";

    // With the blocking file gone, the same model can create the folder and succeed.
    QFile::remove(autostart());
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(model.launchAtLogin());
    model.setLaunchAtLogin(false);
    EXPECT_FALSE(model.launchAtLogin());
    // Three calls, three signals: the refused one counts too, so that a switch in the interface
    // returns to the real state.
    EXPECT_EQ(status.count(), 3);
}

} // namespace
