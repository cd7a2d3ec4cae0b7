// The real application binary as a subprocess, watched through its probe (CALMORA_SHELL_PROBE):
// the lifecycle events it reports on stderr ("calmora-probe: <event>") and the commands it takes
// on stdin. Every wait is for an event, with a generous limit; nothing is timed.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace calmora::test {

// Long enough for a start under AddressSanitizer on a loaded machine.
constexpr int kEventTimeoutMs = 90000;

// A user's folders of their own: config, data and the runtime folder (where the instance's
// socket lives), all in one temporary folder.
class ShellHome {
public:
    ShellHome();

    QString config() const { return m_dir.filePath(QStringLiteral("config")); }
    QString data() const { return m_dir.filePath(QStringLiteral("data")); }
    QString runtime() const { return m_dir.filePath(QStringLiteral("runtime")); }
    QString socketPath() const;
    QString statisticsPath() const;

    // The application's environment: these folders, simulated audio, the offscreen platform,
    // the probe; `extra` entries are added or override.
    QProcessEnvironment environment(const QProcessEnvironment& extra = {}) const;

private:
    QTemporaryDir m_dir;
};

// The path of the calmora executable: CALMORA_APP, else the one this build made.
QString appPath();

class ShellProcess {
public:
    explicit ShellProcess(QProcessEnvironment environment);
    ~ShellProcess(); // kills a process still running

    // Starts the application with `arguments`; `firstCommands` (comma-separated) run before the
    // start rule.
    void start(const QStringList& arguments = {}, const QString& firstCommands = {});

    // Waits for the next probe event (after those already taken) that starts with `prefix`;
    // returns it, or a null string at the time limit or at the process's end.
    QString waitFor(const QString& prefix, int timeoutMs = kEventTimeoutMs);
    // Sends a probe command ("open", "close-panel", "studio", "close-studio", "quit",
    // "tray-geometry") and waits until the application has handled everything before it ("pong").
    bool command(const QByteArray& name);
    // Waits until the application has handled what was sent and said so far.
    bool sync() { return command("ping"); }

    // Probe events seen so far, in order, and those starting with `prefix`.
    const QStringList& events() const { return m_events; }
    int count(const QString& prefix) const;
    // Events since the last mark().
    QStringList sinceMark() const { return m_events.mid(m_mark); }
    void mark() { m_mark = int(m_events.size()); }

    bool waitForExit(int timeoutMs = kEventTimeoutMs);
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    int exitCode() const { return m_process.exitCode(); }
    qint64 pid() const { return m_process.processId(); }
    void signal(int signo) const;

    // All the process wrote to stderr, for a failure's message (the last lines).
    std::string log() const;

private:
    void readAvailable();

    QProcessEnvironment m_environment;
    QProcess m_process;
    QByteArray m_partial;
    QStringList m_lines;
    QStringList m_events;
    int m_taken = 0;
    int m_mark = 0;
};

// A launch of the application while one is running; true when it ended with exit code 0 within
// the limit (else it is killed).
bool launchExitsWithZero(const QProcessEnvironment& environment, const QStringList& arguments,
                         std::string* output = nullptr);

} // namespace calmora::test
