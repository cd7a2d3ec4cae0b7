// The tray as users meet it: the real binary on a virtual X server with a system tray (trayer)
// and the private sound server. The icon follows isCleaning (an application recording from
// "Calmora Microphone" makes the engine process), and the panel drops from the icon under the top
// bar. Skipped where Xvfb, trayer or the private sound server are missing.
#include "core_application.h"
#include "shell_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace calmora::test {
namespace {

constexpr int kScreenWidth = 1280;
constexpr int kBarHeight = 28;

// A helper process, killed when the test ends.
class Helper {
public:
    ~Helper() { stop(); }
    QProcess process;
    void stop() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(kEventTimeoutMs);
            }
        }
    }
};

class ShellTray : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(appPath().isEmpty()) << "CALMORA_APP is not set";
        for (const char* tool : {"Xvfb", "trayer", "pacat"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
        }
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "no private sound server (scripts/test-audio-server.sh)";

        // A free display, which the server names on its stdout once it accepts clients.
        m_xvfb.process.start(QStringLiteral("Xvfb"),
                             {QStringLiteral("-displayfd"), QStringLiteral("1"),
                              QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("%1x800x24").arg(kScreenWidth),
                              QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QByteArray number;
        const QDeadlineTimer deadline(kEventTimeoutMs);
        while (!number.contains('\n') && m_xvfb.process.waitForReadyRead(
                                             int(qMax<qint64>(1, deadline.remainingTime()))))
            number += m_xvfb.process.readAllStandardOutput();
        ASSERT_TRUE(number.contains('\n')) << "Xvfb did not start";
        m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());

        QProcessEnvironment x = QProcessEnvironment::systemEnvironment();
        x.insert(QStringLiteral("DISPLAY"), m_display);
        m_trayer.process.setProcessEnvironment(x);
        m_trayer.process.setStandardOutputFile(QProcess::nullDevice());
        m_trayer.process.setStandardErrorFile(QProcess::nullDevice());
        m_trayer.process.start(
            QStringLiteral("trayer"),
            {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
             QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
             QStringLiteral("--height"), QString::number(kBarHeight),
             QStringLiteral("--SetDockType"), QStringLiteral("true"),
             QStringLiteral("--expand"), QStringLiteral("true")});
        ASSERT_TRUE(m_trayer.process.waitForStarted(kEventTimeoutMs));
    }

    // The application on this display and the private sound server.
    QProcessEnvironment appEnvironment() const {
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        extra.insert(QStringLiteral("DISPLAY"), m_display);
        extra.insert(QStringLiteral("CALMORA_AUDIO_BACKEND"), QStringLiteral("pulse"));
        extra.insert(QStringLiteral("PULSE_SERVER"), qEnvironmentVariable("PULSE_SERVER"));
        return home.environment(extra);
    }

    ShellHome home;
    Helper m_xvfb;
    Helper m_trayer;
    QString m_display;
};

TEST_F(ShellTray, IconFollowsIsCleaningAndThePanelDropsFromIt) {
    ShellProcess app(appEnvironment());
    app.start();
    // A tray that comes up after the application takes over all the same.
    ASSERT_FALSE(app.waitFor(QStringLiteral("tray: MenuBarOff")).isNull()) << app.log();

    // The tray embeds the icon some time after it is set; a click needs it placed (trayer keeps
    // it at the right of the bar, away from the origin).
    const QDeadlineTimer placed(kEventTimeoutMs);
    const QRegularExpression geometryEvent(
        QStringLiteral(R"(^tray geometry: (-?\d+),(-?\d+) (\d+)x(\d+)$)"));
    for (;;) {
        app.mark();
        ASSERT_TRUE(app.command("tray-geometry")) << app.log();
        QRegularExpressionMatch g;
        for (const QString& event : app.sinceMark()) {
            if (event.startsWith(QLatin1String("tray geometry: ")))
                g = geometryEvent.match(event);
        }
        ASSERT_TRUE(g.hasMatch()) << app.log();
        if (g.captured(1).toInt() > 0 && g.captured(3).toInt() > 0)
            break;
        ASSERT_FALSE(placed.hasExpired()) << "the tray never placed the icon\n" << app.log();
        QThread::msleep(100);
    }

    // Opened from the tray: a tool window under the top bar, inside the screen, at the right
    // where trayer keeps its icons.
    ASSERT_TRUE(app.command("close-panel")) << app.log();
    app.mark();
    ASSERT_TRUE(app.command("open")) << app.log();
    QString shown;
    for (const QString& event : app.sinceMark()) {
        if (event.startsWith(QLatin1String("panel shown")))
            shown = event;
    }
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral(R"(^panel shown: tool "Calmora" at (-?\d+),(-?\d+) size (\d+)x(\d+)$)"))
            .match(shown);
    ASSERT_TRUE(m.hasMatch()) << shown.toStdString() << '\n' << app.log();
    const int x = m.captured(1).toInt(), y = m.captured(2).toInt(), width = m.captured(3).toInt();
    EXPECT_EQ(width, 336);
    EXPECT_GE(y, kBarHeight / 2) << "under the bar";
    EXPECT_LE(y, kBarHeight + 16) << "right under the bar";
    EXPECT_GE(x, 0);
    EXPECT_LE(x + width, kScreenWidth);
    EXPECT_GT(x + width, kScreenWidth - 64) << "at the icon";

    // Somebody records from the virtual microphone: the engine processes, the icon turns on; the
    // recording ends: off again.
    Helper recorder;
    QProcessEnvironment audio = QProcessEnvironment::systemEnvironment();
    recorder.process.setProcessEnvironment(audio);
    recorder.process.setStandardOutputFile(QProcess::nullDevice());
    recorder.process.start(QStringLiteral("pacat"),
                           {QStringLiteral("--record"),
                            QStringLiteral("--device=com.calmora.audio.microphone")});
    ASSERT_TRUE(recorder.process.waitForStarted(kEventTimeoutMs));
    ASSERT_FALSE(app.waitFor(QStringLiteral("tray: MenuBarOn")).isNull()) << app.log();
    recorder.stop();
    ASSERT_FALSE(app.waitFor(QStringLiteral("tray: MenuBarOff")).isNull()) << app.log();

    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForExit()) << app.log();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << app.log();
    EXPECT_EQ(app.exitCode(), 0) << app.log();
    EXPECT_EQ(app.count(QStringLiteral("shutdown")), 1) << app.log();
}

} // namespace
} // namespace calmora::test
