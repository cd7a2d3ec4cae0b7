/*
 * Runs the application as a child process in a home of its own and converses with it over standard
 * input and output. ShellHome supplies the directories and the environment, which ShellProcess
 * hands to the child. Output is cut into lines, and those with the probe prefix become events that
 * waitFor consumes in order; command builds on this by waiting for the answer to a ping.
 * launchExitsWithZero serves runs that need only an exit code.
 */
#include "shell_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/types.h>

namespace calmora::test {

namespace {

constexpr char kProbePrefix[] = "calmora-probe: ";
constexpr int kLogLines = 60;

} // namespace

ShellHome::ShellHome() {
    for (const QString& path : {config(), data(), runtime()})
        QDir().mkpath(path);
    // A runtime directory is meant to be accessible to its owner alone, whereas mkpath leaves the
    // permissions to the umask.
    QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString ShellHome::socketPath() const {
    return QDir(runtime()).filePath(QStringLiteral("calmora-instance"));
}

QString ShellHome::statisticsPath() const {
    return QDir(data()).filePath(QStringLiteral("Calmora/usage-stats.json"));
}

QProcessEnvironment ShellHome::environment(const QProcessEnvironment& extra) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config());
    env.insert(QStringLiteral("XDG_DATA_HOME"), data());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("CALMORA_AUDIO_BACKEND"), QStringLiteral("sim"));
    env.insert(QStringLiteral("CALMORA_SHELL_PROBE"), QStringLiteral("1"));
    // No session bus: nothing of the desktop the tests run on leaks in.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    // Nor its sound server: the Studio's player finds no output, as on a machine without one.
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent/calmora"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("CALMORA_SCREENSHOT_DIR"));
    // The extra variables go in last, so a test can override any value set above or bring back a
    // removed one.
    for (const QString& key : extra.keys())
        env.insert(key, extra.value(key));
    return env;
}

QString appPath() {
    const QString chosen = qEnvironmentVariable("CALMORA_APP");
    return chosen.isEmpty() ? QStringLiteral(CALMORA_APP_PATH) : chosen;
}

ShellProcess::ShellProcess(QProcessEnvironment environment)
    : m_environment(std::move(environment)) {
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

ShellProcess::~ShellProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(kEventTimeoutMs);
    }
}

// firstCommands replaces the probe variable's default value for this start only. A failed start is
// not reported here; it shows when command returns false or waitFor returns a null string.
void ShellProcess::start(const QStringList& arguments, const QString& firstCommands) {
    QProcessEnvironment env = m_environment;
    if (!firstCommands.isEmpty())
        env.insert(QStringLiteral("CALMORA_SHELL_PROBE"), firstCommands);
    m_process.setProcessEnvironment(env);
    m_process.start(appPath(), arguments);
    m_process.waitForStarted(kEventTimeoutMs);
}

void ShellProcess::readAvailable() {
    // A read may end in the middle of a line or of a UTF-8 sequence, so bytes are kept until their
    // newline arrives and only then decoded.
    m_partial += m_process.readAll();
    for (qsizetype end = m_partial.indexOf('\n'); end >= 0; end = m_partial.indexOf('\n')) {
        const QString line = QString::fromUtf8(m_partial.left(end));
        m_partial.remove(0, end + 1);
        m_lines.append(line);
        // sizeof counts the terminating zero, hence the minus one.
        if (line.startsWith(QLatin1String(kProbePrefix)))
            m_events.append(line.mid(qsizetype(sizeof kProbePrefix) - 1));
    }
}

// Events that do not match are consumed too, so waits must follow the order in which events
// arrive. Output is read before the state is checked, so the last events of an ended process are
// still found.
QString ShellProcess::waitFor(const QString& prefix, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readAvailable();
        while (m_taken < m_events.size()) {
            const QString& event = m_events.at(m_taken++);
            if (event.startsWith(prefix))
                return event;
        }
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            return {};
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

bool ShellProcess::command(const QByteArray& name) {
    if (m_process.state() != QProcess::Running)
        return false;
    // The ping sent after a command marks its end: waiting for the pong skips the events before
    // it, which count still sees but a later waitFor does not.
    if (name != "ping")
        m_process.write(name + '\n');
    m_process.write("ping\n");
    m_process.waitForBytesWritten(kEventTimeoutMs);
    return !waitFor(QStringLiteral("pong")).isNull();
}

int ShellProcess::count(const QString& prefix) const {
    int n = 0;
    for (const QString& event : m_events)
        n += event.startsWith(prefix) ? 1 : 0;
    return n;
}

bool ShellProcess::waitForExit(int timeoutMs) {
    // waitForFinished returns false for a process that has already ended, so the state is checked
    // first.
    const bool ended = m_process.state() == QProcess::NotRunning ||
                       m_process.waitForFinished(timeoutMs);
    readAvailable();
    return ended;
}

void ShellProcess::signal(int signo) const {
    // The id is 0 when nothing runs, and kill with 0 would signal the test's own process group.
    if (m_process.processId() > 0)
        ::kill(pid_t(m_process.processId()), signo);
}

std::string ShellProcess::log() const {
    return QStringList(m_lines.mid(qMax(0, int(m_lines.size()) - kLogLines)))
        .join(u'\n')
        .toStdString();
}

bool launchExitsWithZero(const QProcessEnvironment& environment, const QStringList& arguments,
                         std::string* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(environment);
    process.start(appPath(), arguments);
    const bool ended = process.waitForFinished(kEventTimeoutMs);
    if (!ended) {
        process.kill();
        process.waitForFinished(kEventTimeoutMs);
    }
    if (output != nullptr)
        *output = process.readAll().toStdString();
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace calmora::test
