/*
 * Drives one audio test interface over two backends: a simulated system inside the process, and a
 * PulseAudio server changed through child processes. AudioRig::create picks one, and takes
 * PulseAudio only when PULSE_SERVER is set and a fixture microphone is found there. The simulated
 * rig calls its system directly; the other runs pactl and parecord, keeps the module numbers and
 * process ids they yield, and undoes them in its destructor. Both compute a test tone frame by
 * frame, one from the frame number and one from a running phase.
 */
#include "platform/audio/test_audio_rig.h"

#include "platform/audio/sim_audio_system.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace calmora::audio::testing {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Starts a program found through PATH and returns its pid, or -1, without waiting for it. Output
// goes to /dev/null unless stdoutFd is given. The caller must reap the child, and argv must hold
// at least the program name.
pid_t spawnProgram(const std::vector<std::string>& argv, int stdoutFd) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number and leaves pid unspecified on failure, so -1 is put
    // back for the callers' pid <= 0 tests.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// --- simulation ------------------------------------------------------------------------------

class SimRig final : public AudioRig {
public:
    SimRig() : AudioRig(std::make_shared<SimulatedSystem>()) {
        auto input = [&](const char* uid, const char* name, double rate, std::uint32_t ch,
                         Transport t) {
            SimDeviceSpec spec;
            spec.uid = uid;
            spec.name = name;
            spec.sampleRate = rate;
            spec.channels = ch;
            spec.transport = t;
            sim().addDevice(spec);
        };
        auto output = [&](const std::string& uid, const char* name, double rate, std::uint32_t ch) {
            SimDeviceSpec spec;
            spec.uid = uid;
            spec.name = name;
            spec.direction = SimDirection::Output;
            spec.sampleRate = rate;
            spec.channels = ch;
            sim().addDevice(spec);
        };
        input(kMic48, "Test Microphone 48k", 48000, 1, Transport::Virtual);
        input(kMic44, "Test Microphone 44k", 44100, 2, Transport::Virtual);
        input(kBuiltIn, "Built-in Microphone", 48000, 1, Transport::BuiltIn);
        input(kVirtualMic, "Calmora Microphone", 48000, 1, Transport::Virtual);
        output(std::string(kMic48) + "_feed", "Test Microphone 48k feed", 48000, 1);
        output(std::string(kMic44) + "_feed", "Test Microphone 44k feed", 44100, 2);
        output(std::string(kBuiltIn) + "_feed", "Built-in Microphone feed", 48000, 1);
        output(kBridge, "Calmora Bridge", 48000, 1);
        settle();
    }

    void addInput(const std::string& uid, const std::string& name, double rate,
                  std::uint32_t channels, bool builtIn) override {
        SimDeviceSpec spec;
        spec.uid = uid;
        spec.name = name;
        spec.sampleRate = rate;
        spec.channels = channels;
        spec.transport = builtIn ? Transport::BuiltIn : Transport::Virtual;
        sim().addDevice(spec);
    }
    void removeInput(const std::string& uid) override { sim().removeDevice(idOf(uid)); }
    bool changeRate(const std::string& uid, double rate) override {
        return sim().setNominalSampleRate(idOf(uid), rate);
    }
    void setDefaultInputExternally(const std::string& uid) override {
        sim().setDefaultInputDevice(idOf(uid));
    }
    void openRecorder(const std::string& uid) override {
        const DeviceId id = idOf(uid);
        // The system is told the new total, not a step: two opens report 1 and then 2, and one
        // close reports 1 again.
        sim().setExternalClients(id, ++m_recorders[id]);
    }
    void closeRecorder(const std::string& uid) override {
        const DeviceId id = idOf(uid);
        // At zero the close is ignored, since decrementing the unsigned count would wrap to
        // 4294967295.
        if (m_recorders[id] > 0) sim().setExternalClients(id, --m_recorders[id]);
    }
    void startTone(const std::string& micUid, double hz, float amplitude) override {
        const DeviceId id = idOf(micUid);
        double rate = 48000;
        sim().nominalSampleRate(id, rate);
        m_toneDevice = id;
        // The phase comes from the absolute frame number, so blocks join without a jump: 1000 Hz
        // at a rate of 48000 completes a cycle every 48 frames. The rate is captured by value when
        // the tone starts.
        sim().setInputSignal(
            id, [=](std::uint32_t, std::uint64_t first, float* out, std::uint32_t frames) {
                for (std::uint32_t i = 0; i < frames; ++i)
                    out[i] = amplitude * static_cast<float>(std::sin(
                                             kTwoPi * hz * static_cast<double>(first + i) / rate));
            });
    }
    void stopTone() override {
        if (m_toneDevice != kNoDevice) sim().setInputSignal(m_toneDevice, nullptr);
        m_toneDevice = kNoDevice;
    }

private:
    SimulatedSystem& sim() { return static_cast<SimulatedSystem&>(*m_system); }
    std::map<DeviceId, std::uint32_t> m_recorders;
    DeviceId m_toneDevice = kNoDevice;
};

// --- PulseAudio ------------------------------------------------------------------------------

class PulseRig final : public AudioRig {
public:
    explicit PulseRig(std::shared_ptr<AudioSystem> system) : AudioRig(std::move(system)) {
        std::string info;
        runProgram({"pactl", "get-default-source"}, &info);
        while (!info.empty() && (info.back() == '\n' || info.back() == ' '))
            info.pop_back();
        m_savedDefault = info;
    }
    // Players and recorders stop before the sources they use are unloaded. The default source is
    // set after the unloads, so that a default the server chose when a source vanished does not
    // remain.
    ~PulseRig() override {
        stopTone();
        for (auto& [uid, pids] : m_recorders)
            for (pid_t pid : pids)
                stopProcess(pid);
        for (const auto& [uid, module] : m_modules)
            runProgram({"pactl", "unload-module", module});
        if (!m_savedDefault.empty()) runProgram({"pactl", "set-default-source", m_savedDefault});
        settle();
    }

    void addInput(const std::string& uid, const std::string& name, double rate,
                  std::uint32_t channels, bool builtIn) override {
        // The inner quotes are for the module's own argument parser, as no shell is involved: a
        // built-in input named Desk gives source_properties='device.description="Desk"
        // device.form_factor=internal'. A name must therefore not contain quotes.
        std::string props = "source_properties='device.description=\"" + name + "\"";
        if (builtIn) props += " device.form_factor=internal";
        props += "'";
        std::string module;
        // The rate is passed as whole hertz, 44100 rather than 44100.000000. On success pactl
        // prints the new module's index, which unload-module needs later.
        const int rc =
            runProgram({"pactl", "load-module", "module-remap-source", "source_name=" + uid,
                        "master=" + std::string(kMic48) + "_feed.monitor",
                        "rate=" + std::to_string(static_cast<int>(rate)),
                        "channels=" + std::to_string(channels), props},
                       &module);
        while (!module.empty() && module.back() == '\n')
            module.pop_back();
        if (rc != 0 || module.empty())
            throw std::runtime_error("pactl load-module failed for " + uid);
        m_modules[uid] = module;
    }
    // Only sources made by addInput are in m_modules, so a fixture device or an unknown uid is
    // left as it is.
    void removeInput(const std::string& uid) override {
        const auto it = m_modules.find(uid);
        if (it == m_modules.end()) return;
        runProgram({"pactl", "unload-module", it->second});
        m_modules.erase(it);
    }
    bool changeRate(const std::string&, double) override { return false; }
    void setDefaultInputExternally(const std::string& uid) override {
        runProgram({"pactl", "set-default-source", uid});
    }
    // Both return once the server has seen the change, so that a test's next step comes after it.
    void openRecorder(const std::string& uid) override {
        const pid_t pid = spawnProgram({"parecord", "--device=" + uid, "/dev/null"}, -1);
        if (pid <= 0) throw std::runtime_error("cannot start parecord");
        m_recorders[uid].push_back(pid);
        waitUntilRunning(uid, true);
    }
    void closeRecorder(const std::string& uid) override {
        auto& pids = m_recorders[uid];
        if (pids.empty()) return;
        stopProcess(pids.back());
        pids.pop_back();
        // The source keeps running while another recorder is open, so the wait makes sense only
        // after the last one: with two open, the first close does not wait for the source.
        if (pids.empty()) waitUntilRunning(uid, false);
    }

    void startTone(const std::string& micUid, double hz, float amplitude) override {
        // The old unit goes first, so that renderTone is not reading the frequency and phase while
        // they are rewritten below.
        stopTone();
        m_toneHz = hz;
        m_toneAmplitude = amplitude;
        m_tonePhase = 0.0;
        const DeviceId feed = idOf(micUid + "_feed");
        // Cycles of 4,096 frames, so that the server holds 170 ms of the tone or more: a player
        // that runs dry whenever the server stalls on a busy machine would cut gaps into the very
        // signal that a capture is judged by.
        std::unique_ptr<IoUnit> unit;
        if (m_system->createUnit(UnitKind::Playback, unit) != kStatusOk ||
            unit->setDevice(feed) != kStatusOk || unit->setClientFormat({48000, 1}) != kStatusOk ||
            unit->setMaxFrames(4096) != kStatusOk || unit->setBufferFrames(4096) != kStatusOk ||
            unit->setRenderProc(&PulseRig::renderTone, this) != kStatusOk ||
            unit->initialise() != kStatusOk || unit->start() != kStatusOk)
            throw std::runtime_error("cannot play a tone into " + micUid);
        m_tone = std::move(unit);
    }
    void stopTone() override { m_tone.reset(); }

private:
    // Fills the single channel asked for by the {48000, 1} client format. The phase lives in the
    // rig between calls, so consecutive buffers join smoothly.
    static Status renderTone(void* context, float* const* channels, std::uint32_t,
                             std::uint32_t frames, RenderFlags&) {
        auto* self = static_cast<PulseRig*>(context);
        const double step = kTwoPi * self->m_toneHz / 48000.0;
        for (std::uint32_t i = 0; i < frames; ++i) {
            channels[0][i] =
                self->m_toneAmplitude * static_cast<float>(std::sin(self->m_tonePhase));
            // Wrapping at a full turn keeps the phase small, so a long tone does not lose
            // floating-point precision.
            self->m_tonePhase = std::fmod(self->m_tonePhase + step, kTwoPi);
        }
        return kStatusOk;
    }
    void waitUntilRunning(const std::string& uid, bool wanted) {
        const DeviceId id = idOf(uid);
        for (int i = 0; i < 5000; ++i) { // a generous 10 s
            // Starts as the opposite of the wanted state, so that only a value the system really
            // reported can end the wait.
            bool running = !wanted;
            if (m_system->isRunningSomewhere(id, running) == kStatusOk && running == wanted) return;
            usleep(2000);
        }
        throw std::runtime_error("the recorder on " + uid + " did not " +
                                 (wanted ? "start" : "stop"));
    }
    // Waits until the process has gone, so no zombie is left. The pid must be positive, since kill
    // treats zero and negative values as groups of processes.
    static void stopProcess(pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    std::string m_savedDefault;
    std::map<std::string, std::string> m_modules;
    std::map<std::string, std::vector<pid_t>> m_recorders;
    std::unique_ptr<IoUnit> m_tone;
    double m_toneHz = 0.0;
    float m_toneAmplitude = 0.0f;
    double m_tonePhase = 0.0;
};

} // namespace

std::unique_ptr<AudioRig> AudioRig::create(Backend backend, std::string& whyNot) {
    if (backend == Backend::Simulated) return std::make_unique<SimRig>();
    const char* server = std::getenv("PULSE_SERVER");
    // An empty value counts as unset, so that the tests do not fall back to a user's ordinary
    // audio server.
    if (server == nullptr || server[0] == '\0') {
        whyNot = "PULSE_SERVER is not set: no private test audio server";
        return nullptr;
    }
    auto system = createAudioSystem(Backend::Pulse);
    DeviceId mic = kNoDevice;
    if (system->deviceForUid(kMic48, mic) != kStatusOk) {
        whyNot = std::string("the audio server at ") + server + " lacks the test devices";
        return nullptr;
    }
    return std::make_unique<PulseRig>(std::move(system));
}

// The process id separates test programs sharing a server, and the counter, shared by all rigs in
// the process, separates calls.
std::string AudioRig::uniqueUid(const std::string& stem) {
    static std::atomic<int> counter{0};
    return "calmora_rig_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" + stem;
}

DeviceId AudioRig::idOf(const std::string& uid) const {
    DeviceId id = kNoDevice;
    if (m_system->deviceForUid(uid, id) != kStatusOk) return kNoDevice;
    return id;
}

std::string backendName(Backend backend) {
    return backend == Backend::Pulse ? "Pulse" : "Sim";
}

// Blocks until the program ends. Returns -1 when the pipe or the start fails or a signal ended the
// program, and appends to out without clearing it.
int runProgram(const std::vector<std::string>& argv, std::string* out) {
    int fds[2] = {-1, -1};
    if (out != nullptr && pipe(fds) != 0) return -1;
    const pid_t pid = spawnProgram(argv, out != nullptr ? fds[1] : -1);
    if (out != nullptr) {
        // The parent's copy of the write end must be closed first, or read would never report end
        // of file. Reading to the end before waitpid also keeps a child with much output from
        // blocking on a full pipe.
        close(fds[1]);
        char buffer[256];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            out->append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
    }
    // Checked only after the pipe is closed, so a failed start leaks no descriptors; its read loop
    // ends at once, as no writer is left.
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace calmora::audio::testing
