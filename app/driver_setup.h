// The application's side of the virtual devices: the published DriverState, the installation on
// a worker thread with the wait for the devices, and the automatic load. The application model
// owns one, shows its state and, after every installation (`finished`), re-attaches the device
// watcher, refreshes the device list and re-evaluates the demand rule.
//
// Automatic load. When the state is read as notLoaded (installed and current, devices missing),
// the installation record exists (devices that someone else made are not completed on a guess)
// and the server answers, the devices are loaded through installDriver(): once after start-up, and
// once more each time they vanish after having been ready (a server restart drops them). A failed
// automatic load is not repeated until the devices have been ready again; the user can still
// install from the driver card.
//
// Threads: every member function on the main thread (the thread that owns the object). The
// installation and the reads of the wait run on the object's own worker thread; the outcome hops
// back through the event loop and is dropped when the object is gone or shut down.
#pragma once

#include "app/driver_state.h"

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace calmora {

class DriverSetup : public QObject {
    Q_OBJECT
public:
    // What the setup calls; the defaults use DriverInstaller on the process-wide audio system.
    struct Hooks {
        std::function<std::optional<QString>()> install; // [worker] failure text or nothing
        std::function<DriverState()> read;               // [main and worker] currentState()
        std::function<bool()> serverReachable;           // [main]
        std::function<bool()> hasRecord; // [main] devices were loaded here before; empty: yes
        // [worker] Runs between two reads in place of the wait of `interval` (tests move a
        // simulated clock here). Empty: wait out the interval, ended early by shutdown().
        std::function<void()> betweenReads;
        int attempts = 20; // the state is read attempts + 1 times
        std::chrono::milliseconds interval{500};
    };

    explicit DriverSetup(QObject* parent = nullptr);
    DriverSetup(Hooks hooks, QObject* parent = nullptr);
    ~DriverSetup() override;

    const DriverState& state() const { return m_state; }
    bool isInstalling() const { return m_state.kind == DriverState::Kind::installing; }

    // Reads the current state and publishes it, unless an installation is running or a failure is
    // shown and the devices are still not ready; may start the automatic load (see above).
    void refresh();
    // Starts an installation: `installing` at once, then install and wait for the devices on the
    // worker (attempts + 1 reads, interval apart), then `ready` or `failed` with its text. Does
    // nothing while one runs.
    void installDriver();
    // Ends a running wait early and joins the worker; later outcomes and calls are ignored.
    void shutdown();

signals:
    void stateChanged();
    // An installation ended (after its state was published).
    void finished();

private:
    void publish(const DriverState& state);
    void finish(const DriverState& state);
    void runInstallation();
    // [worker] Waits one interval; false when shutdown() ended the wait.
    bool pause();

    Hooks m_hooks;
    DriverState m_state;
    bool m_autoLoadArmed = true;
    bool m_shutDown = false;

    std::thread m_worker;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopping = false; // under m_stopMutex
};

} // namespace calmora
