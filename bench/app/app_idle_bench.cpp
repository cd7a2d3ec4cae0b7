// The started application model at rest, as it spends most of its life: the engine created but
// not demanded (nobody records from the virtual microphone), the panel hidden, the usage (1 s)
// and watchdog (2 s) timers running. Reports, per thread of the process, the CPU time used and
// the wake-ups (voluntary context switches) per second over the idle period. Only the main
// thread's two timers should wake anything.
//
// Run: bench/app/run_app_bench.sh BUILD_DIR [seconds]   (default 60; needs the private server)
#include "app/app_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct ThreadSample {
    std::string name;
    double cpuSeconds = 0.0;
    long long wakeups = 0; // voluntary context switches
    long long preempted = 0;
};

std::map<int, ThreadSample> sampleThreads() {
    std::map<int, ThreadSample> threads;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const QStringList tids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tids) {
        const QString base = QStringLiteral("/proc/self/task/") + tid;
        ThreadSample sample;
        QFile comm(base + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly)) sample.name = comm.readAll().trimmed().toStdString();
        QFile stat(base + QStringLiteral("/stat"));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray text = stat.readAll();
            // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 12) {
                sample.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / tick;
            }
        }
        QFile status(base + QStringLiteral("/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:"))
                    sample.wakeups = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
                if (line.startsWith("nonvoluntary_ctxt_switches:"))
                    sample.preempted = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
        threads[tid.toInt()] = sample;
    }
    return threads;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "PULSE_SERVER is not set: run bench/app/run_app_bench.sh\n");
        return 1;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8() + "/config");
    qputenv("XDG_DATA_HOME", home.path().toUtf8() + "/data");
    QCoreApplication app(argc, argv);
    calmora::AppModel::Environment env;
    env.launchAtLogin.emplace(home.path() + QStringLiteral("/autostart"),
                              QStringLiteral("/usr/bin/calmora"));
    auto model = std::make_unique<calmora::AppModel>(env);
    model->start();
    while (model->engineState() == calmora::AppModel::EngineState::Loading) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (model->engineState() != calmora::AppModel::EngineState::Ready) {
        std::fprintf(stderr, "the engine could not be created\n");
        return 1;
    }
    // Let start-up work (device events, the first watchdog tick) settle before measuring.
    QTimer::singleShot(3000, &app, &QCoreApplication::quit);
    app.exec();

    const auto before = sampleThreads();
    const auto start = std::chrono::steady_clock::now();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = sampleThreads();

    std::printf("idle %.1f s: engine %s, processing %s, panel hidden\n", elapsed,
                model->engineState() == calmora::AppModel::EngineState::Ready ? "ready" : "absent",
                model->isProcessing() ? "yes" : "no");
    std::printf("%-8s %-18s %12s %12s %12s\n", "tid", "thread", "cpu %", "wakeups/s", "preempt/s");
    double totalCpu = 0.0;
    double totalWakeups = 0.0;
    for (const auto& [tid, end] : after) {
        const auto found = before.find(tid);
        const ThreadSample begin = found != before.end() ? found->second : ThreadSample{};
        const double cpu = 100.0 * (end.cpuSeconds - begin.cpuSeconds) / elapsed;
        const double wakeups = static_cast<double>(end.wakeups - begin.wakeups) / elapsed;
        const double preempted = static_cast<double>(end.preempted - begin.preempted) / elapsed;
        totalCpu += cpu;
        totalWakeups += wakeups;
        std::printf("%-8d %-18s %12.3f %12.2f %12.2f\n", tid, end.name.c_str(), cpu, wakeups,
                    preempted);
    }
    std::printf("%-27s %12.3f %12.2f\n", "all threads", totalCpu, totalWakeups);
    model->shutdown();
    return 0;
}
