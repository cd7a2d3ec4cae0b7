// The soak's driver: runs the live engine for a long time through its C interface, the way the
// application model drives it, while bench/soak/run_soak.sh injects faults into the audio server.
//
// Engine control, as the application model does it:
//   - a main queue (this thread) that runs the device watcher's events and the timers, and an
//     engine queue (a worker thread) that runs start and stop in the order they were issued;
//   - reconcile: the engine runs while the bridge exists, "Calmora Microphone" is being recorded
//     and the chosen microphone is present; a start whose device pair is already requested is
//     not repeated; a failed start clears the request, so that the next reconcile tries again;
//   - events: 3 (the engine's input went away or changed format) stops the engine and refreshes
//     the devices; 1 (device list or default input) re-attaches the watcher and refreshes the
//     devices; every event ends with a reconcile;
//   - device refresh: a chosen microphone that is gone is replaced by the default input, else the
//     first built-in device, else the first device; the replacement is kept (no switch back);
//   - watchdog every 2 s: two ticks in a row without new capture callbacks stop the engine, and
//     the reconcile of the same tick starts it again.
//
// The probe (bench/engine/click_probe.h): voiced bursts every 500 ms into the feed of every test
// microphone, a recorder on "Calmora Microphone" (the demand that makes the engine run) and one
// on the microphone the engine captures, reopened whenever their streams stop delivering.
//
// Log (one line per record, wall-clock seconds first) in OUT_DIR/driver.log:
//   T start ok <input uid> | T start failed <code> <message> | T stop <reason> | T event <n>
//   T onset                   a burst's onset in "Calmora Microphone"
//   T latency <ms>            a burst's microphone-to-virtual-microphone latency
//   T stats <key=value ...>   every 10 s: latency estimate, underruns (since creation), backlog
//                             splices (since the engine's start), DSP CPU, threads, fds, RSS
//
// Usage: engine_soak OUT_DIR SECONDS      (ends by itself after SECONDS)
#include "bench/engine/click_probe.h"
#include "engine/calmora_devices.h"
#include "engine/calmora_engine.h"
#include "engine/engine_testing.h"
#include "engine/main_queue.h"
#include "platform/audio/audio_system.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace calmora::audio;
namespace probe = calmora::probe;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVirtualMicUid = "com.calmora.audio.microphone";
constexpr const char* kBridgeUid = "com.calmora.audio.bridge";
constexpr const char* kFeeds[] = {"calmora_test_mic48_feed", "calmora_test_mic44_feed",
                                  "calmora_test_builtin_feed", "calmora_soak_mic44b_feed"};

// Wall-clock seconds of a steady-clock reading, for lining up with the fault script's log.
double wallOf(double steady) {
    static const double offset =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        probe::steadySeconds();
    return steady + offset;
}

class Log {
public:
    explicit Log(const std::string& path) : m_file(std::fopen(path.c_str(), "a")) {}
    ~Log() {
        if (m_file != nullptr) std::fclose(m_file);
    }
    template <typename... Args> void line(double steady, const char* format, Args... args) {
        std::lock_guard lock(m_mutex);
        if (m_file == nullptr) return;
        std::fprintf(m_file, "%.3f ", wallOf(steady));
        std::fprintf(m_file, format, args...);
        std::fputc('\n', m_file);
        std::fflush(m_file);
    }

private:
    std::mutex m_mutex;
    std::FILE* m_file;
};

// The main queue: items posted from any thread run on the thread that calls runFor().
class MainQueue {
public:
    MainQueue() {
        calmora::setMainQueue([this](calmora::MainQueueItem item) { post(std::move(item)); });
    }
    ~MainQueue() { calmora::setMainQueue({}); }
    void post(std::function<void()> item) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_cv.notify_all();
    }
    // Runs items until `deadline`.
    void runUntil(Clock::time_point deadline) {
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock lock(m_mutex);
                if (!m_cv.wait_until(lock, deadline, [&] { return !m_items.empty(); })) return;
                item = std::move(m_items.front());
                m_items.pop_front();
            }
            item();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_items;
};

// The engine queue: a serial worker.
class SerialQueue {
public:
    SerialQueue() : m_thread([this] { run(); }) {}
    ~SerialQueue() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void async(std::function<void()> item) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_cv.notify_all();
    }
    void sync(std::function<void()> item) {
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        async([&] {
            item();
            std::lock_guard lock(doneMutex);
            done = true;
            doneCv.notify_all();
        });
        std::unique_lock lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
    }

private:
    void run() {
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_done || !m_items.empty(); });
                if (m_items.empty()) return;
                item = std::move(m_items.front());
                m_items.pop_front();
            }
            item();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_items;
    bool m_done = false;
    std::thread m_thread;
};

struct InputEntry {
    std::string uid;
    bool isDefault = false;
    bool isBuiltIn = false;
};

// The fields this driver needs from calmora_input_devices_json (no white space, known layout).
std::vector<InputEntry> inputDevices() {
    std::vector<InputEntry> list;
    char* json = calmora_input_devices_json();
    if (json == nullptr) return list;
    const std::string text(json);
    calmora_free_string(json);
    std::size_t pos = 0;
    while ((pos = text.find("{\"id\":", pos)) != std::string::npos) {
        const std::size_t end = text.find('}', pos);
        const std::string object = text.substr(pos, end - pos);
        InputEntry e;
        const std::size_t u = object.find("\"uid\":\"");
        if (u != std::string::npos) {
            const std::size_t from = u + 7;
            e.uid = object.substr(from, object.find('"', from) - from);
        }
        e.isDefault = object.find("\"isDefault\":true") != std::string::npos;
        e.isBuiltIn = object.find("\"isBuiltIn\":true") != std::string::npos;
        list.push_back(e);
        pos = end;
    }
    return list;
}

long countOpenFds() {
    long n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return n - 1; // the directory's own descriptor
}

std::string statusField(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            const std::size_t colon = line.find(':');
            std::size_t from = line.find_first_not_of(" \t", colon + 1);
            return line.substr(from);
        }
    }
    return "?";
}

struct Player {
    probe::ClickPlayer player;
    std::uint64_t seenCallbacks = 0;
    double lastProgress = 0.0;
};

struct Recorder {
    probe::OnsetRecorder recorder;
    DeviceId device = 0;
    std::uint64_t seenCallbacks = 0;
    double lastProgress = 0.0;
};

class Driver {
public:
    Driver(const std::string& outDir, double seconds)
        : m_log(outDir + "/driver.log"), m_outDir(outDir), m_seconds(seconds) {}

    int run() {
        m_system = currentAudioSystem();
        const double t0 = probe::steadySeconds();
        m_engine = calmora_engine_create();
        if (m_engine == nullptr) {
            m_log.line(probe::steadySeconds(), "engine-create failed");
            return 1;
        }
        m_log.line(probe::steadySeconds(), "engine-created %.1f s", probe::steadySeconds() - t0);
        calmora_engine_set_denoise(m_engine, true);
        calmora_engine_set_attenuation_db(m_engine, 100.0f);
        calmora_watch_start(&Driver::onWatch, this, kVirtualMicUid);
        refreshDevices();
        reconcile();

        const auto start = Clock::now();
        const Clock::time_point end =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_seconds));
        auto nextProbe = start, nextWatchdog = start + std::chrono::seconds(2);
        auto nextStats = start + std::chrono::seconds(10);
        while (Clock::now() < end) {
            m_main.runUntil(std::min({nextProbe, nextWatchdog, nextStats, end}));
            const auto now = Clock::now();
            if (now >= nextProbe) {
                nextProbe += std::chrono::milliseconds(250);
                maintainProbe();
                collectOnsets();
            }
            if (now >= nextWatchdog) {
                nextWatchdog += std::chrono::seconds(2);
                watchdog();
            }
            if (now >= nextStats) {
                nextStats += std::chrono::seconds(10);
                stats();
            }
        }
        stats();
        calmora_watch_start(nullptr, nullptr, "");
        m_engineQueue.sync([e = m_engine] { calmora_engine_destroy(e); });
        m_engine = nullptr;
        for (auto& [uid, p] : m_players) probe::closeUnit(p.player.unit);
        probe::closeUnit(m_output.recorder.unit);
        probe::closeUnit(m_reference.recorder.unit);
        m_log.line(probe::steadySeconds(), "end");
        return 0;
    }

private:
    static void onWatch(void* context, int event) {
        auto* self = static_cast<Driver*>(context);
        if (self == nullptr) return;
        self->m_log.line(probe::steadySeconds(), "event %d", event);
        if (event == 3) {
            self->stopEngine("event 3");
            self->refreshDevices();
        } else if (event == 1) {
            calmora_watch_refresh();
            self->refreshDevices();
        }
        self->reconcile();
    }

    void refreshDevices() {
        const std::vector<InputEntry> list = inputDevices();
        for (const auto& e : list) {
            if (e.uid == m_selectedUid) return;
        }
        if (list.empty()) return;
        const InputEntry* pick = nullptr;
        for (const auto& e : list) {
            if (pick == nullptr && e.isDefault) pick = &e;
        }
        for (const auto& e : list) {
            if (pick == nullptr && e.isBuiltIn) pick = &e;
        }
        if (pick == nullptr) pick = &list.front();
        if (pick->uid != m_selectedUid) {
            m_log.line(probe::steadySeconds(), "selected %s (was %s)", pick->uid.c_str(),
                       m_selectedUid.c_str());
            m_selectedUid = pick->uid;
            writeSelected();
        }
    }

    void writeSelected() {
        const std::string path = m_outDir + "/selected";
        if (std::FILE* f = std::fopen((path + ".tmp").c_str(), "w")) {
            std::fprintf(f, "%s\n", m_selectedUid.c_str());
            std::fclose(f);
            std::rename((path + ".tmp").c_str(), path.c_str());
        }
    }

    void reconcile() {
        const std::uint32_t bridge = calmora_device_for_uid(kBridgeUid);
        const bool micInUse = calmora_device_is_running_somewhere(calmora_device_for_uid(kVirtualMicUid));
        std::uint32_t input = 0;
        for (const auto& e : inputDevices()) {
            if (e.uid == m_selectedUid) input = calmora_device_for_uid(e.uid.c_str());
        }
        const bool shouldRun = m_engine != nullptr && micInUse && bridge != 0 && input != 0;
        if (shouldRun) {
            if (!(m_requested && *m_requested == std::make_pair(input, bridge))) {
                startEngine(input, bridge);
            }
        } else if (m_requested) {
            stopEngine(micInUse ? "no device" : "no demand");
        }
    }

    void startEngine(std::uint32_t input, std::uint32_t bridge) {
        m_requested = std::make_pair(input, bridge);
        m_lastCallbackCount = 0;
        m_stalledTicks = 0;
        const std::string uid = m_selectedUid;
        m_engineQueue.async([this, input, bridge, uid] {
            char message[256] = {};
            const int result = calmora_engine_start(m_engine, input, bridge, message, 256);
            const std::string text(message);
            m_main.post([this, input, bridge, uid, result, text] {
                if (!(m_requested && *m_requested == std::make_pair(input, bridge))) return;
                m_isProcessing = result == 0;
                if (result == 0) {
                    m_log.line(probe::steadySeconds(), "start ok %s", uid.c_str());
                    m_engineInput = input;
                } else {
                    m_log.line(probe::steadySeconds(), "start failed %d %s", result, text.c_str());
                    m_requested.reset();
                    m_engineInput = 0;
                }
            });
        });
    }

    void stopEngine(const char* reason) {
        m_requested.reset();
        m_isProcessing = false;
        m_engineInput = 0;
        m_log.line(probe::steadySeconds(), "stop %s", reason);
        m_engineQueue.async([e = m_engine] { calmora_engine_stop(e); });
    }

    void watchdog() {
        if (m_isProcessing && m_engine != nullptr) {
            const std::uint64_t count = calmora_engine_input_callbacks(m_engine);
            if (count == m_lastCallbackCount) {
                if (++m_stalledTicks > 1) {
                    m_stalledTicks = 0;
                    stopEngine("watchdog");
                }
            } else {
                m_stalledTicks = 0;
            }
            m_lastCallbackCount = count;
        }
        refreshDevices();
        reconcile();
    }

    // Reopens every probe stream that stopped delivering for a second (or never opened).
    void maintainProbe() {
        const double now = probe::steadySeconds();
        for (const char* feed : kFeeds) {
            Player& p = m_players[feed];
            const std::uint64_t n = p.player.callbacks.load();
            if (p.player.unit && n != p.seenCallbacks) {
                p.seenCallbacks = n;
                p.lastProgress = now;
                continue;
            }
            if (p.player.unit && now - p.lastProgress < 1.0) continue;
            probe::closeUnit(p.player.unit);
            DeviceId device = 0;
            if (m_system->deviceForUid(feed, device) != kStatusOk) continue;
            p.player.periodSamples = 24000;
            p.player.clicking.store(true);
            if (probe::openPlayer(*m_system, device, p.player) == kStatusOk) {
                p.lastProgress = now;
                p.seenCallbacks = p.player.callbacks.load();
            } else {
                probe::closeUnit(p.player.unit);
            }
        }
        DeviceId virtualMic = 0;
        m_system->deviceForUid(kVirtualMicUid, virtualMic);
        keepRecording(m_output, virtualMic, now);
        keepRecording(m_reference, m_isProcessing ? m_engineInput : 0, now);
    }

    void keepRecording(Recorder& r, DeviceId device, double now) {
        const std::uint64_t n = r.recorder.callbacks.load();
        if (r.recorder.unit && r.device == device && n != r.seenCallbacks) {
            r.seenCallbacks = n;
            r.lastProgress = now;
            return;
        }
        if (r.recorder.unit && r.device == device && now - r.lastProgress < 1.0) return;
        probe::closeUnit(r.recorder.unit);
        r.device = device;
        if (device == 0) return;
        if (probe::openRecorder(*m_system, device, r.recorder) == kStatusOk) {
            r.lastProgress = now;
            r.seenCallbacks = r.recorder.callbacks.load();
        } else {
            probe::closeUnit(r.recorder.unit);
        }
    }

    // Pairs the reference onsets older than 0.5 s with the output onsets after them.
    void collectOnsets() {
        for (const double t : m_output.recorder.takeOnsets()) {
            m_outputOnsets.push_back(t);
            m_log.line(t, "onset");
        }
        for (const double t : m_reference.recorder.takeOnsets()) m_referenceOnsets.push_back(t);
        const double cut = probe::steadySeconds() - 0.5;
        std::vector<double> ready;
        std::erase_if(m_referenceOnsets, [&](double t) {
            if (t < cut) ready.push_back(t);
            return t < cut;
        });
        for (std::size_t i = 0; i < ready.size(); ++i) {
            const std::vector<double> one{ready[i]};
            const std::vector<double> latency = probe::pairLatencies(one, m_outputOnsets, 0.45);
            if (!latency.empty()) m_log.line(ready[i], "latency %.1f", latency.front());
        }
        std::erase_if(m_outputOnsets, [&](double t) { return t < cut - 1.0; });
    }

    void stats() {
        const double dsp = probe::threadCpuSeconds("Calmora DSP");
        const double now = probe::steadySeconds();
        double dspShare = -1.0;
        if (dsp >= 0.0 && m_lastDsp >= 0.0 && dsp >= m_lastDsp && now > m_lastStats) {
            dspShare = 100.0 * (dsp - m_lastDsp) / (now - m_lastStats);
        }
        m_lastDsp = dsp;
        m_lastStats = now;
        double load[1] = {0.0};
        getloadavg(load, 1);
        m_log.line(now,
                   "stats processing=%d estimate=%d underruns=%llu splices=%llu dsp_cpu=%.2f "
                   "threads=%s fds=%ld rss=%s load=%.2f",
                   m_isProcessing ? 1 : 0, calmora_engine_latency_ms(m_engine),
                   static_cast<unsigned long long>(calmora::engine_testing::underruns(m_engine)),
                   static_cast<unsigned long long>(
                       calmora::engine_testing::backlogSplices(m_engine)),
                   dspShare, statusField("Threads").c_str(), countOpenFds(),
                   statusField("VmRSS").c_str(), load[0]);
    }

    Log m_log;
    std::string m_outDir;
    double m_seconds;
    std::shared_ptr<AudioSystem> m_system;
    MainQueue m_main;
    SerialQueue m_engineQueue;
    CalmoraEngine* m_engine = nullptr;
    std::string m_selectedUid = "calmora_test_mic48";
    std::optional<std::pair<std::uint32_t, std::uint32_t>> m_requested;
    bool m_isProcessing = false;
    std::uint32_t m_engineInput = 0;
    std::uint64_t m_lastCallbackCount = 0;
    int m_stalledTicks = 0;
    std::map<std::string, Player> m_players;
    Recorder m_output, m_reference;
    std::vector<double> m_outputOnsets, m_referenceOnsets;
    double m_lastDsp = -1.0, m_lastStats = 0.0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: engine_soak OUT_DIR SECONDS\n");
        return 2;
    }
    Driver driver(argv[1], std::atof(argv[2]));
    return driver.run();
}
