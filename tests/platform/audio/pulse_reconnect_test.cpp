// The PulseAudio backend survives a server restart. Runs its own short-lived server, so it does
// not disturb the shared test server.
#include "platform/audio/audio_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace calmora::audio;

namespace {

using namespace std::chrono_literals;

// Polls every 5 ms for about 15 s at most and returns as soon as the predicate holds. The
// predicate may run many times, so it must tolerate being repeated.
template <typename Pred> bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class PrivateServer {
public:
    // Only writes the configuration; start() has to be called to get a process. The script loads
    // just the socket module and one null sink, whose name the tests look up.
    explicit PrivateServer(std::filesystem::path dir) : m_dir(std::move(dir)) {
        std::filesystem::create_directories(m_dir / "home");
        std::ofstream(m_dir / "server.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket="
            << socket().string()
            << "\nload-module module-null-sink sink_name=calmora_restart_sink rate=48000 "
               "channels=1\n";
    }
    ~PrivateServer() { stop(); }
    std::filesystem::path socket() const { return m_dir / "native"; }

    // Returns true once the process has been spawned, which can be before the server listens on
    // its socket, so callers have to poll. It can be called again after stop(), with the same
    // script and socket path.
    bool start() {
        const std::string runtime = "XDG_RUNTIME_DIR=" + m_dir.string();
        const std::string home = "HOME=" + (m_dir / "home").string();
        const std::string script = (m_dir / "server.pa").string();
        const std::string log = "--log-target=file:" + (m_dir / "server.log").string();
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "-F",
                                         script,
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit",
                                         "--realtime=no",
                                         "--high-priority=no",
                                         "--use-pid-file=no",
                                         log};
        // posix_spawnp wants a null-terminated array of writable pointers. They point into args,
        // which must therefore not change before the call.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string path =
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        // The child gets only these three variables, so the home and runtime directories it sees
        // are the private ones.
        char* envp[] = {const_cast<char*>(runtime.c_str()), const_cast<char*>(home.c_str()),
                        path.data(), nullptr};
        return posix_spawnp(&m_pid, "pulseaudio", nullptr, nullptr, argv.data(), envp) == 0;
    }
    // SIGSTOP freezes the process while its connections stay open, so a client sees silence and
    // not a disconnect.
    void pause() { kill(m_pid, SIGSTOP); }
    void resume() { kill(m_pid, SIGCONT); }
    void stop() {
        // m_pid is -1 when nothing runs, and kill would take -1 as every process it may signal.
        // The check also lets the destructor call stop() a second time.
        if (m_pid <= 0) return;
        // A process frozen by pause() would not act on SIGTERM until continued, and waitpid would
        // block.
        kill(m_pid, SIGCONT);
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        std::filesystem::remove(socket());
    }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

// The backend calls proc while the test polls through get(), so both take the mutex.
struct Counter {
    std::mutex mutex;
    int devices = 0;
    int alive = 0;
    static void proc(DeviceId, PropertyAddress address, void* self) {
        auto* c = static_cast<Counter*>(self);
        std::lock_guard lock(c->mutex);
        if (address.property == Property::Devices) ++c->devices;
        if (address.property == Property::IsAlive) ++c->alive;
    }
    int get(int Counter::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
};

// Each test gets a private server in a directory of its own, PULSE_SERVER pointing at it (put back
// afterwards, also when an assertion ends the test early), and a Pulse audio system that has seen
// the server's sink.
class PulseBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no pulseaudio";
        char pattern[] = "/tmp/calmora-restart-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Copied, because a later setenv may invalidate the pointer that getenv returned.
        if (const char* saved = std::getenv("PULSE_SERVER")) m_savedServer = saved;
        server.emplace(m_dir);
        ASSERT_TRUE(server->start());
        setenv("PULSE_SERVER", ("unix:" + server->socket().string()).c_str(), 1);
        // Tells TearDown that the variable was changed. m_savedServer alone cannot, as it is also
        // empty when there was no earlier value.
        m_serverSet = true;
        system = createAudioSystem(Backend::Pulse);
        ASSERT_TRUE(eventually(
            [&] { return system->deviceForUid("calmora_restart_sink", sink) == kStatusOk; }));
    }

    void TearDown() override {
        // The client goes before its server, and the server before the directory that holds its
        // socket and log.
        system.reset();
        server.reset();
        if (m_serverSet) {
            if (m_savedServer)
                setenv("PULSE_SERVER", m_savedServer->c_str(), 1);
            else
                unsetenv("PULSE_SERVER");
        }
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }

    std::optional<PrivateServer> server;
    std::shared_ptr<AudioSystem> system;
    DeviceId sink = kNoDevice;

private:
    std::filesystem::path m_dir;
    std::optional<std::string> m_savedServer;
    bool m_serverSet = false;
};

} // namespace

TEST_F(PulseBackend, ReconnectsAfterTheServerRestarts) {
    Counter counter;
    ASSERT_EQ(system->addListener(kSystemObject, {Property::Devices}, &Counter::proc, &counter),
              kStatusOk);
    ASSERT_EQ(system->addListener(sink, {Property::IsAlive}, &Counter::proc, &counter), kStatusOk);
    system->settle(); // the backend has taken in the device before the server goes

    server->stop();
    EXPECT_TRUE(eventually([&] { return counter.get(&Counter::alive) == 1; }));
    EXPECT_TRUE(eventually([&] { return counter.get(&Counter::devices) >= 1; }));
    std::vector<DeviceId> devices;
    EXPECT_EQ(system->devices(devices), kStatusServerUnavailable);

    // A baseline taken while the server is down, to tell the notification for its return from
    // those for its loss.
    const int before = counter.get(&Counter::devices);
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(eventually(
        [&] { return system->deviceForUid("calmora_restart_sink", sink) == kStatusOk; }));
    EXPECT_TRUE(eventually([&] { return counter.get(&Counter::devices) > before; }));
    // counter lives on this test's stack while system lives until TearDown, so the listener must
    // not outlast the test body.
    system->removeListener(kSystemObject, {Property::Devices}, &Counter::proc, &counter);
    system->removeListener(sink, {Property::IsAlive}, &Counter::proc, &counter);
}

TEST_F(PulseBackend, GivesUpOnAServerThatStopsAnswering) {
    system->settle(); // nothing of the backend's own is in flight when the server stops
    server->pause();
    std::string name;
    EXPECT_EQ(system->deviceName(sink, name), kStatusTimedOut);
    EXPECT_EQ(system->deviceName(sink, name), kStatusServerUnavailable)
        << "one unanswered query is enough: the next must not wait again";

    // Nothing is restarted here: the same process continues, and the backend has to leave the
    // state in which it refused queries at once.
    server->resume();
    EXPECT_TRUE(eventually(
        [&] { return system->deviceForUid("calmora_restart_sink", sink) == kStatusOk; }));
}
