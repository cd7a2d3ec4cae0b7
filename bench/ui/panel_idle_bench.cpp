// The application at rest with its panel closed, as it spends most of the day: the real binary,
// started as a login item (panel never opened), then after the panel was opened and closed again
// (nothing of it may keep running: meter timer, animations, spinners). Reports the process's CPU
// time over each period as a share of one core, and its busiest threads. Goal: < 0.1 %.
//
// Run: bench/ui/run_ui_bench.sh BUILD_DIR  (Xvfb, trayer, private sound server), or by hand:
// panel_idle_bench CALMORA_BINARY [seconds per period, default 60]
// The application is watched through its probe (CALMORA_SHELL_PROBE).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct ThreadTime {
    std::string name;
    double cpuSeconds = 0.0;
};

// CPU seconds (user + system) of each thread of `pid`.
std::map<int, ThreadTime> sampleThreads(qint64 pid) {
    std::map<int, ThreadTime> threads;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const QString root = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ThreadTime sample;
        QFile comm(root + u'/' + tid + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            sample.name = comm.readAll().trimmed().toStdString();
        QFile stat(root + u'/' + tid + QStringLiteral("/stat"));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray text = stat.readAll();
            // After the parenthesised name: utime is field 14, stime 15.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 12)
                sample.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / tick;
        }
        threads[tid.toInt()] = sample;
    }
    return threads;
}

class App {
public:
    explicit App(const QString& binary) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        QDir().mkpath(m_home.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("CALMORA_SHELL_PROBE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(env);
        m_process.start(binary, {QStringLiteral("--autostart")});
        m_process.waitForStarted(30000);
    }
    ~App() {
        m_process.terminate();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
        m_process.waitForFinished(30000);
    }

    qint64 pid() const { return m_process.processId(); }

    bool waitFor(const QByteArray& event, int timeoutMs = 120000) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            m_output += m_process.readAll();
            const qsizetype at = m_output.indexOf("calmora-probe: " + event);
            if (at >= 0) {
                m_output.remove(0, at + event.size());
                return true;
            }
            if (m_process.state() != QProcess::Running || deadline.hasExpired())
                return false;
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    bool command(const QByteArray& name) {
        m_process.write(name + "\nping\n");
        m_process.waitForBytesWritten(10000);
        return waitFor("pong");
    }

    // Lets the application run for `ms` while its output is drained.
    void idle(int ms) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            m_output = m_process.readAll().right(4096);
        }
    }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_output;
};

void measure(App& app, const char* label, int seconds) {
    const std::map<int, ThreadTime> before = sampleThreads(app.pid());
    app.idle(seconds * 1000);
    const std::map<int, ThreadTime> after = sampleThreads(app.pid());
    double total = 0.0;
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [tid, sample] : after) {
        const auto it = before.find(tid);
        const double used = sample.cpuSeconds - (it == before.end() ? 0.0 : it->second.cpuSeconds);
        total += used;
        if (used > 0.0)
            busiest.emplace_back(used, sample.name);
    }
    std::sort(busiest.rbegin(), busiest.rend());
    std::printf("%s: %.3f %% of one core over %d s (%.2f s CPU; goal < 0.1 %%)\n", label,
                100.0 * total / seconds, seconds, total);
    for (std::size_t i = 0; i < std::min<std::size_t>(busiest.size(), 5); ++i)
        std::printf("    %-16s %.3f %%\n", busiest[i].second.c_str(),
                    100.0 * busiest[i].first / seconds);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication core(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: panel_idle_bench CALMORA_BINARY [seconds]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 60;
    App app(QString::fromLocal8Bit(argv[1]));
    if (!app.waitFor("start rule: login item")) {
        std::fprintf(stderr, "panel_idle_bench: the application did not start\n");
        return 1;
    }
    app.idle(5000); // the engine is created, the devices read
    measure(app, "panel closed, never opened", seconds);
    if (!app.command("open")) {
        std::fprintf(stderr, "panel_idle_bench: the panel did not open\n");
        return 1;
    }
    app.idle(3000);
    if (!app.command("close-panel"))
        return 1;
    app.idle(2000);
    measure(app, "panel closed after being open", seconds);
    return 0;
}
