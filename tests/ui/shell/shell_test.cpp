// The application shell as users meet it: the real binary, offscreen (no tray), on simulated
// audio, in a home of its own. What happens is read from its probe's events; a later launch is a
// second real process.
#include "core_application.h"
#include "shell_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>

namespace calmora::test {
namespace {

class Shell : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(appPath().isEmpty()) << "CALMORA_APP is not set"; }

    // Ends the application by SIGTERM and checks that it went cleanly.
    static void terminate(ShellProcess& app) {
        app.signal(SIGTERM);
        ASSERT_TRUE(app.waitForExit()) << app.log();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << app.log();
        EXPECT_EQ(app.exitCode(), 0) << app.log();
    }

    ShellHome home;
};

// Without a tray the panel is an ordinary window "Calmora". A start by the user opens it once,
// 0.6 s later; the autostart entry's start leaves it closed; a panel already open stays as is.
TEST_F(Shell, StartRuleOpensThePanelWindowOnceUnlessLaunchedAtLogin) {
    struct Case {
        const char* name;
        QStringList arguments;
        QString firstCommands;
        QString rule;
        int shown;
    };
    const Case cases[] = {
        {"user", {}, {}, QStringLiteral("open"), 1},
        {"login item", {QStringLiteral("--autostart")}, {}, QStringLiteral("login item"), 0},
        {"already open", {}, QStringLiteral("open"), QStringLiteral("already open"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellProcess app(home.environment());
        app.start(c.arguments, c.firstCommands);
        ASSERT_EQ(app.waitFor(QStringLiteral("tray: ")), QStringLiteral("tray: none")) << app.log();
        ASSERT_EQ(app.waitFor(QStringLiteral("start rule: ")), QStringLiteral("start rule: ") + c.rule)
            << app.log();
        ASSERT_TRUE(app.sync()) << app.log();
        EXPECT_EQ(app.count(QStringLiteral("panel shown")), c.shown) << app.log();
        EXPECT_EQ(app.count(QStringLiteral("panel hidden")), 0) << app.log();
        for (const QString& event : app.events()) {
            if (event.startsWith(QLatin1String("panel shown"))) {
                EXPECT_TRUE(event.startsWith(QLatin1String("panel shown: window \"Calmora\" at ")))
                    << event.toStdString();
            }
        }
        terminate(app);
    }
}

// A launch while Calmora runs hands over and exits with 0; the running instance brings a visible
// Studio forward, else opens the panel; a launch by the autostart entry or with a URL opens
// nothing. Closing the panel window hides it, closing the Studio leaves the application running.
TEST_F(Shell, ALaterLaunchReopensTheRunningInstance) {
    ShellProcess app(home.environment());
    app.start();
    ASSERT_FALSE(app.waitFor(QStringLiteral("start rule: ")).isNull()) << app.log();
    ASSERT_TRUE(app.sync()) << app.log();

    struct Step {
        const char* name;
        QByteArray before; // a probe command
        QStringList arguments;
        QStringList expected; // events of the running instance after `before`, in order
    };
    const QStringList none;
    const Step steps[] = {
        {"panel open", {}, {}, {QStringLiteral("reopen: panel")}},
        {"panel closed",
         "close-panel",
         {},
         {QStringLiteral("panel hidden"), QStringLiteral("reopen: panel"),
          QStringLiteral("panel shown")}},
        {"studio visible",
         "studio",
         {},
         {QStringLiteral("studio opened"), QStringLiteral("reopen: studio raised")}},
        {"studio closed",
         "close-studio",
         {},
         {QStringLiteral("studio closed"), QStringLiteral("reopen: panel")}},
        {"login item", "close-panel", {QStringLiteral("--autostart")}, {QStringLiteral("panel hidden")}},
        {"callback URL",
         {},
         {QStringLiteral("calmora://auth-callback?error=access_denied")},
         none},
        {"after them", {}, {}, {QStringLiteral("reopen: panel"), QStringLiteral("panel shown")}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        app.mark();
        if (!s.before.isEmpty()) {
            ASSERT_TRUE(app.command(s.before)) << app.log();
        }
        std::string output;
        EXPECT_TRUE(launchExitsWithZero(home.environment(), s.arguments, &output)) << output;
        // The instance answers a launch only once it has acted on it.
        ASSERT_TRUE(app.sync()) << app.log();
        QStringList seen;
        for (const QString& event : app.sinceMark()) {
            if (event != QLatin1String("pong"))
                seen.append(event.section(u':', 0, 0) == QLatin1String("panel shown")
                                ? QStringLiteral("panel shown")
                                : event);
        }
        EXPECT_EQ(seen, s.expected) << app.log();
    }
    EXPECT_EQ(app.count(QStringLiteral("shutdown")), 0);
    terminate(app);
}

// A crash (SIGKILL) leaves its socket file behind; the next start, by the user or at login,
// replaces it and serves later launches.
TEST_F(Shell, ACrashedInstanceSocketIsReplacedByTheNextStart) {
    for (const QStringList& arguments : {QStringList(), QStringList{QStringLiteral("--autostart")}}) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        {
            ShellProcess crashed(home.environment());
            crashed.start();
            ASSERT_FALSE(crashed.waitFor(QStringLiteral("started")).isNull()) << crashed.log();
            crashed.signal(SIGKILL);
            ASSERT_TRUE(crashed.waitForExit());
        }
        ASSERT_TRUE(QFile::exists(home.socketPath()));

        ShellProcess app(home.environment());
        app.start(arguments);
        ASSERT_FALSE(app.waitFor(QStringLiteral("start rule: ")).isNull()) << app.log();
        std::string output;
        EXPECT_TRUE(launchExitsWithZero(home.environment(), {}, &output)) << output;
        ASSERT_TRUE(app.sync()) << app.log();
        EXPECT_EQ(app.count(QStringLiteral("reopen: panel")), 1) << app.log();
        terminate(app);
        EXPECT_FALSE(QFile::exists(home.socketPath())) << "a clean exit leaves no socket";
    }
}

// Every way out (the signals of a logout or `kill`, an interrupt, the panel's Quit) runs the
// model's shutdown exactly once, which saves the statistics, and exits with 0.
TEST_F(Shell, QuitShutsDownOnceAndSavesTheStatistics) {
    struct Case {
        const char* name;
        std::vector<int> signos;
        QByteArray command;
    };
    const Case cases[] = {
        {"SIGTERM", {SIGTERM}, {}},
        {"SIGINT", {SIGINT}, {}},
        {"SIGHUP", {SIGHUP}, {}},
        {"SIGTERM twice", {SIGTERM, SIGTERM}, {}},
        {"SIGTERM and SIGHUP", {SIGTERM, SIGHUP}, {}},
        {"panel's Quit", {}, "quit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(home.statisticsPath());
        ShellProcess app(home.environment());
        app.start();
        ASSERT_FALSE(app.waitFor(QStringLiteral("start rule: ")).isNull()) << app.log();
        for (int signo : c.signos)
            app.signal(signo);
        if (!c.command.isEmpty())
            app.command(c.command);
        ASSERT_TRUE(app.waitForExit()) << app.log();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << app.log();
        EXPECT_EQ(app.exitCode(), 0) << app.log();
        EXPECT_EQ(app.count(QStringLiteral("shutdown")), 1) << app.log();
        EXPECT_EQ(app.count(QStringLiteral("exit 0")), 1) << app.log();
        QFile stats(home.statisticsPath());
        ASSERT_TRUE(stats.open(QIODevice::ReadOnly)) << "no statistics file";
        EXPECT_TRUE(QJsonDocument::fromJson(stats.readAll()).isObject());
        EXPECT_EQ(stats.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    }
}

} // namespace
} // namespace calmora::test
