/*
 * Publishes the driver state to observers and runs installations on one worker thread. refresh()
 * reads the state and may start a load itself; installDriver() hands the blocking work to
 * runInstallation(), whose outcome returns through the main event loop to finish(). The published
 * state and the load flags belong to the main thread, while m_stopping, guarded by its mutex,
 * tells the worker to give up waiting.
 */
#include "app/driver_setup.h"

#include "app/driver_installer.h"

#include <QCoreApplication>
#include <QPointer>

namespace calmora {

namespace {

DriverSetup::Hooks defaultHooks() {
    DriverSetup::Hooks hooks;
    hooks.install = [] { return DriverInstaller::install(); };
    hooks.read = [] { return DriverInstaller::currentState(); };
    hooks.serverReachable = [] {
        return DriverInstaller::serverReachable(*audio::currentAudioSystem());
    };
    hooks.hasRecord = [] { return !DriverInstaller::recordedVersion().isEmpty(); };
    return hooks;
}

} // namespace

DriverSetup::DriverSetup(QObject* parent) : DriverSetup(defaultHooks(), parent) {}

DriverSetup::DriverSetup(Hooks hooks, QObject* parent)
    : QObject(parent), m_hooks(std::move(hooks)) {}

DriverSetup::~DriverSetup() {
    shutdown();
}

void DriverSetup::publish(const DriverState& state) {
    if (state == m_state) return;
    m_state = state;
    emit stateChanged();
}

void DriverSetup::refresh() {
    if (m_shutDown || isInstalling()) return;
    const DriverState now = m_hooks.read();
    if (now.kind == DriverState::Kind::ready) m_autoLoadArmed = true;
    if (now.kind == DriverState::Kind::notLoaded && m_autoLoadArmed &&
        (!m_hooks.hasRecord || m_hooks.hasRecord()) && m_hooks.serverReachable()) {
        // Disarmed before the load starts, so that refreshes after a failed load cannot start
        // another one and loop.
        m_autoLoadArmed = false;
        installDriver();
        return;
    }
    // A failure stays until the devices are there or the next installation: the device events of
    // the failed load itself (a bridge made and taken away again) would otherwise erase its text
    // before anyone could read it.
    if (m_state.kind == DriverState::Kind::failed && now.kind != DriverState::Kind::ready) return;
    publish(now);
}

void DriverSetup::installDriver() {
    if (m_shutDown || isInstalling()) return;
    // A finished thread stays joinable until it is joined, and assigning over a joinable
    // std::thread terminates the program.
    if (m_worker.joinable()) m_worker.join(); // the previous run has delivered its outcome
    publish(DriverState::of(DriverState::Kind::installing));
    m_worker = std::thread([this] { runInstallation(); });
}

void DriverSetup::runInstallation() {
    DriverState outcome;
    if (const std::optional<QString> failure = m_hooks.install()) {
        outcome = DriverState::failed(*failure);
    } else {
        outcome = DriverState::failed(QString::fromLatin1(DriverInstaller::kNotLoadedText));
        // With 20 attempts and 500 ms there are up to 21 reads and 20 pauses, about 10 s of
        // waiting. The not-loaded text set above stands unless a read finds the devices ready.
        for (int attempt = 0;; ++attempt) {
            if (m_hooks.read().kind == DriverState::Kind::ready) {
                outcome = DriverState::of(DriverState::Kind::ready);
                break;
            }
            if (attempt >= m_hooks.attempts || !pause()) break;
        }
    }
    QPointer<DriverSetup> self(this);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, outcome] {
            // Tested on the main thread, because the object may be destroyed between the posting
            // and this call.
            if (self) self->finish(outcome);
        },
        Qt::QueuedConnection);
}

bool DriverSetup::pause() {
    {
        std::lock_guard lock(m_stopMutex);
        if (m_stopping) return false;
    }
    if (m_hooks.betweenReads) {
        m_hooks.betweenReads();
        std::lock_guard lock(m_stopMutex);
        return !m_stopping;
    }
    std::unique_lock lock(m_stopMutex);
    // wait_for() returns the predicate's value, true when stopping, hence the negation. The
    // predicate also covers spurious wake-ups and a stop set before the wait began.
    return !m_stopCv.wait_for(lock, m_hooks.interval, [&] { return m_stopping; });
}

void DriverSetup::finish(const DriverState& state) {
    if (m_shutDown) return;
    if (state.kind == DriverState::Kind::ready) m_autoLoadArmed = true;
    publish(state);
    emit finished();
}

void DriverSetup::shutdown() {
    m_shutDown = true;
    {
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopCv.notify_all();
    // The stop flag ends only the wait between reads; an install hook that is already running is
    // waited for here.
    if (m_worker.joinable()) m_worker.join();
}

} // namespace calmora
