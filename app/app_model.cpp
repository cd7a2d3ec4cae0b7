/*
 * Decides when the audio engine runs and publishes its state, levels, latency and errors to the
 * views. Device, permission, driver and engine events lead to reconcile(), which compares the
 * wanted device pair with m_requested and starts or stops the engine. Start, stop and destroy
 * calls go through m_engineQueue in order, and a start's result returns to the model's thread as a
 * queued call; settings and level reads go to the engine directly. The constructor loads the
 * settings and builds the helper objects, start() then brings up the watcher, engine and timers,
 * and shutdown() takes them down for good.
 */
#include "app/app_model.h"

#include "app/cleaner_services.h"
#include "app/configuration.h"
#include "engine/main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace calmora {
namespace {

// The engine finds both virtual devices by these UIDs, so they must equal what the devices report;
// without the bridge, reconcile() does not start the engine.
constexpr const char* kVirtualMicUid = "com.calmora.audio.microphone";
constexpr const char* kBridgeUid = "com.calmora.audio.bridge";

// Renaming a key makes the values users have saved unreachable, and the constructor then falls
// back to its defaults.
constexpr const char* kSelectedMicKey = "selectedMicUID";
constexpr const char* kNoiseCancellationKey = "noiseCancellation";
constexpr const char* kStrengthKey = "strength";

constexpr int kUsageIntervalMs = 1000;
constexpr int kWatchdogIntervalMs = 2000;
constexpr int kMeterIntervalMs = 42; // about 24 meter updates a second
constexpr int kPanelReopenDelayMs = 400;
// The most that one usage tick may add, so a long pause between ticks is not counted as cleaning
// time.
constexpr double kMaxUsageStepSeconds = 5.0;
constexpr int kStartMessageCapacity = 256;

// A monotonic clock: setting the system time neither adds usage nor takes it away.
double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// INI files give back text: a Boolean is taken only as "true" or "false".
std::optional<bool> storedBool(const QVariant& value) {
    // A value set earlier in this run can still be a real Boolean; one read from the file is text.
    // A missing key, "1" or "True" gives nullopt, and the caller's default applies.
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    const QString text = value.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
    return std::nullopt;
}

// A number is taken only when it is finite: "nan" or "inf" would reach the slider and the engine.
std::optional<double> storedNumber(const QVariant& value) {
    // Stays false for a type the switch does not list, such as the invalid value of a missing key,
    // so that case ends as nullopt too. The range is not checked here: a stored 1.5 passes, and
    // attenuationDbForStrength() limits it.
    bool ok = false;
    double number = 0.0;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        number = value.toDouble(&ok);
        break;
    case QMetaType::QString:
        number = value.toString().trimmed().toDouble(&ok);
        break;
    default:
        break;
    }
    if (!ok || !std::isfinite(number)) return std::nullopt;
    return number;
}

// Engine results and queued calls come back to the main thread as queued calls on the application
// object.
void installMainQueue() {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no event loop to post to, so the queue is left as it
    // was.
    if (app == nullptr) return;
    setMainQueue([app](MainQueueItem item) {
        QMetaObject::invokeMethod(app, std::move(item), Qt::QueuedConnection);
    });
}

} // namespace

// Creates the model on the first call, which must come after the application object exists: that
// object becomes the parent and its aboutToQuit signal triggers shutdown(), while the event loop's
// objects are still there.
AppModel& AppModel::shared() {
    static AppModel* model = [] {
        auto* created = new AppModel(Environment{}, QCoreApplication::instance());
        // What a crashed run of this program left in the temporary folder.
        FileCleaner::removeLeftovers();
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, created,
                         &AppModel::shutdown);
        return created;
    }();
    return *model;
}

AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment)),
      m_settings(QStringLiteral("Calmora"), QStringLiteral("Calmora")) {
    // Parts of the environment that the caller left unset get their real implementations; a caller
    // that supplies its own, such as a test, keeps them. The code below uses these parts without
    // checking them again.
    if (m_env.engine == nullptr) m_env.engine = &calmoraEngineApi();
    if (!m_env.uptimeSeconds) m_env.uptimeSeconds = steadySeconds;
    if (!m_env.micAccess) m_env.micAccess = std::make_shared<MicAccess>();
    if (!m_env.launchAtLogin) m_env.launchAtLogin.emplace();

    m_selectedMicUID = m_settings.value(QLatin1String(kSelectedMicKey)).toString();
    m_noiseCancellation =
        storedBool(m_settings.value(QLatin1String(kNoiseCancellationKey))).value_or(true);
    m_strength = storedNumber(m_settings.value(QLatin1String(kStrengthKey))).value_or(1.0);
    // Without this the first usage tick would measure from zero and add the full cap.
    m_lastUsageTick = m_env.uptimeSeconds();

    m_account = new AccountManager(this);
    m_composer = new ComposerStore(this);
    m_stats = new UsageStats(m_env.wallClock, this);
    m_updates = new UpdateChecker(this);
    m_driver = m_env.driver ? new DriverSetup(*m_env.driver, this) : new DriverSetup(this);
    connect(m_driver, &DriverSetup::stateChanged, this, &AppModel::syncDriverState);
    connect(m_driver, &DriverSetup::finished, this, &AppModel::driverInstallFinished);
    m_lastAccountState = m_account->state();

    // The derived values follow their inputs.
    connect(m_account, &AccountManager::stateChanged, this, [this] {
        emit needsSignInChanged();
        emit isCleaningChanged();
        // The cleaner is made on demand, so this tests the member; calling cleaner() here would
        // create one just to notify it.
        if (m_cleaner != nullptr) m_cleaner->signInGateChanged();
    });
    connect(this, &AppModel::isProcessingChanged, this, &AppModel::isCleaningChanged);
    connect(this, &AppModel::noiseCancellationChanged, this, &AppModel::isCleaningChanged);
    connect(this, &AppModel::devicesChanged, this, &AppModel::selectedDeviceChanged);
    connect(this, &AppModel::selectedMicUIDChanged, this, &AppModel::selectedDeviceChanged);
}

AppModel::~AppModel() {
    if (m_started) shutdown();
}

// --- start-up and shutdown ----------------------------------------------------------------------

void AppModel::start() {
    // A model runs once: after shutdown() the engine queue is closed, so a later start is ignored.
    if (m_started || m_shutDown) return;
    m_started = true;
    installMainQueue();

    const bool registered = m_env.launchAtLogin->isEnabled();
    m_launchAtLogin = registered;
    emit launchAtLoginChanged();

    // Permission, devices and driver state are read before the engine is loaded, so
    // engineCreated() finds its inputs known and can start the engine at once. Only this call may
    // prompt the user for microphone access; the watchdog's does not.
    refreshMicPermission(true);
    refreshDevices();
    refreshDriverState();
    installWatcher();
    loadEngine();

    // Read again because the state may have changed since construction; a sign-in that ended
    // before start() must not count as one ending now.
    m_lastAccountState = m_account->state();
    connect(m_account, &AccountManager::stateChanged, this, &AppModel::accountStateChanged);
    connect(m_composer, &ComposerStore::changed, this, &AppModel::applyVoice);
    // Turns off the usage and watchdog timers only; the meter timer depends on the panel and on
    // processing.
    if (!m_env.runTimers) return;

    m_usageTimer = new QTimer(this);
    m_usageTimer->setInterval(kUsageIntervalMs);
    connect(m_usageTimer, &QTimer::timeout, this, &AppModel::tickUsage);
    m_usageTimer->start();

    m_watchdogTimer = new QTimer(this);
    m_watchdogTimer->setInterval(kWatchdogIntervalMs);
    connect(m_watchdogTimer, &QTimer::timeout, this, &AppModel::watchdog);
    m_watchdogTimer->start();
}

// The order matters: first the sources of new work stop, then the creator thread is joined, then
// the engine is destroyed on its queue, and last the queue is closed. Repeated calls, as from
// aboutToQuit and the destructor, do nothing.
void AppModel::shutdown() {
    if (m_shutDown) return;
    // Set first, so calls already queued to the model, such as engineCreated() or startFinished(),
    // return early if they are delivered later.
    m_shutDown = true;
    // Ends a wait for the virtual devices, and deletes the cleaned file (cancelling a run).
    m_driver->shutdown();
    if (m_cleaner != nullptr) m_cleaner->shutdown();

    // The watcher holds the model as a raw context: unregister before anything else can go.
    if (m_watching) {
        m_env.engine->watchStart(nullptr, nullptr, "");
        m_watching = false;
    }
    if (m_started) m_stats->save();
    delete m_usageTimer;
    m_usageTimer = nullptr;
    delete m_meterTimer;
    m_meterTimer = nullptr;
    delete m_watchdogTimer;
    m_watchdogTimer = nullptr;

    // An engine still being created is waited for and destroyed unstarted.
    if (m_creator.joinable()) m_creator.join();
    // After the join the engine is in one of two places: still in m_created if engineCreated() has
    // not run, or in m_engine if it has. Swapping under the lock claims it, so it is destroyed
    // once.
    CalmoraEngine* unclaimed = nullptr;
    {
        std::lock_guard lock(m_createdMutex);
        std::swap(unclaimed, m_created);
    }
    const EngineApi* api = m_env.engine;
    if (unclaimed != nullptr) m_engineQueue.sync([api, unclaimed] { api->destroy(unclaimed); });

    // After any start or stop still queued.
    if (m_engine != nullptr) {
        CalmoraEngine* engine = m_engine;
        m_engineQueue.sync([api, engine] { api->destroy(engine); });
        m_engine = nullptr;
    }
    // The start job captures the model, so the queue has to be finished before the model's members
    // go.
    m_engineQueue.close();
    m_settings.sync();
    // Only start() installs the main queue, so a model that never started leaves it alone.
    if (m_started) setMainQueue({});
}

// --- engine control -----------------------------------------------------------------------------

void AppModel::loadEngine() {
    m_engineState = EngineState::Loading;
    emit engineStateChanged();
    const EngineApi* api = m_env.engine;
    // create() runs on its own thread so that start() does not wait for it. The pointer is handed
    // over in m_created, not in the queued call, so shutdown() can still claim the engine when
    // that call arrives too late.
    m_creator = std::thread([this, api] {
        CalmoraEngine* engine = api->create();
        {
            std::lock_guard lock(m_createdMutex);
            m_created = engine;
        }
        // The model outlives this thread: shutdown() joins it.
        QMetaObject::invokeMethod(this, &AppModel::engineCreated, Qt::QueuedConnection);
    });
}

void AppModel::engineCreated() {
    if (m_shutDown) return; // shutdown() has destroyed the engine
    // Posting this call was the thread's last step, so the wait is short. The join is required:
    // destroying a joinable std::thread ends the program.
    if (m_creator.joinable()) m_creator.join();
    {
        std::lock_guard lock(m_createdMutex);
        m_engine = m_created;
        m_created = nullptr;
    }
    m_engineState = m_engine != nullptr ? EngineState::Ready : EngineState::Failed;
    emit engineStateChanged();
    // The setters return early while there is no engine, so settings changed during loading reach
    // it here, before reconcile() can start it.
    if (m_engine != nullptr) {
        applyDenoise();
        pushAttenuation();
    }
    reconcile();
}

// May be called after any event, however often: it works out afresh whether the engine should run
// and acts only when that differs from m_requested. The chosen microphone is therefore opened only
// while the virtual one is in use.
void AppModel::reconcile() {
    if (m_shutDown) return;
    const EngineApi& api = *m_env.engine;
    const bool inUse = api.isRunningSomewhere(api.deviceForUid(kVirtualMicUid));
    if (inUse != m_micInUse) {
        m_micInUse = inUse;
        emit micInUseChanged();
    }
    const std::uint32_t bridge = api.deviceForUid(kBridgeUid);
    const std::optional<InputDevice> device = selectedDevice();
    const bool shouldRun = m_engine != nullptr && m_engineState == EngineState::Ready &&
                           m_micPermission == MicPermission::Granted && m_micInUse &&
                           bridge != 0 && device.has_value();
    if (shouldRun) {
        // With {41, 77} requested, another call for {41, 77} does nothing, even if that start is
        // still queued. Choosing device 52 gives {52, 77}, which differs, so the engine is started
        // with the new pair without a stop before it.
        if (m_requested != DevicePair{device->id, bridge}) startEngine(device->id, bridge);
    } else if (m_requested) {
        stopEngine();
    }
}

void AppModel::startEngine(std::uint32_t input, std::uint32_t bridge) {
    if (m_engine == nullptr) return;
    const DevicePair pair{input, bridge};
    // Recorded before the job is queued, so a reconcile() that runs in the meantime does not queue
    // the same start again.
    m_requested = pair;
    m_lastCallbackCount = 0;
    m_stalledTicks = 0;
    const EngineApi* api = m_env.engine;
    CalmoraEngine* engine = m_engine;
    m_engineQueue.async([this, api, engine, pair] {
        char buffer[kStartMessageCapacity] = {};
        const int result = api->start(engine, pair.first, pair.second, buffer, sizeof buffer);
        QString message;
        // strnlen bounds the read in case the message fills the buffer without a terminating zero.
        if (result != 0) message = QString::fromUtf8(buffer, qsizetype(strnlen(buffer, sizeof buffer)));
        // The model outlives the engine queue: shutdown() closes it.
        QMetaObject::invokeMethod(
            this, [this, pair, result, message] { startFinished(pair, result, message); },
            Qt::QueuedConnection);
    });
}

void AppModel::waitForEngineQueue() {
    // An empty synchronous job returns once the jobs queued before it have run. The result of a
    // start among them still needs the event loop to reach startFinished().
    m_engineQueue.sync([] {});
}

void AppModel::startFinished(DevicePair pair, int result, const QString& message) {
    // A newer request, a stop or the shutdown came in between.
    if (m_shutDown || m_requested != pair) return;
    setProcessing(result == 0);
    // The message is empty after a successful start, which clears an earlier error.
    setLastError(message);
    if (result != 0) {
        // No retry is made from here, so a start that keeps failing is repeated at the pace of the
        // watchdog and other events, not in a tight loop.
        m_requested.reset(); // the next reconcile() tries again
        setLatency(0, true);
    } else {
        setLatency(m_env.engine->latencyMs(m_engine), true);
    }
    updateMeterTimer();
}

void AppModel::stopEngine() {
    // Clearing the request first makes startFinished() drop the result of a start still under way.
    // The views see the stop at once, while the engine's own stop waits its turn behind that
    // start.
    m_requested.reset();
    if (m_isProcessing) {
        m_isProcessing = false;
        emit isProcessingChanged();
    }
    setLevels(-120.0f, -120.0f);
    updateMeterTimer();
    if (m_engine != nullptr) {
        const EngineApi* api = m_env.engine;
        CalmoraEngine* engine = m_engine;
        m_engineQueue.async([api, engine] { api->stop(engine); });
    }
}

void AppModel::applyDenoise() {
    if (m_engine == nullptr) return;
    // The user's setting is left as it is; only what the engine gets is gated by the sign-in, so
    // cleaning resumes after signing in. The voice depends on the same gate and is therefore sent
    // along.
    m_env.engine->setDenoise(m_engine, m_noiseCancellation && !needsSignIn());
    applyVoice();
}

void AppModel::applyVoice() {
    if (m_engine == nullptr) return;
    const std::optional<VoicePreset> preset = m_composer->preset(m_composer->activeID());
    // Without a preset: the neutral values, as "natural".
    const CalmoraVoiceParams params =
        preset ? preset->voiceParams(preset->id != QLatin1String("natural") && !needsSignIn())
               : CalmoraVoiceParams{};
    m_env.engine->setVoice(m_engine, params);
}

void AppModel::pushAttenuation() {
    if (m_engine == nullptr) return;
    m_env.engine->setAttenuationDb(m_engine,
                                   static_cast<float>(attenuationDbForStrength(m_strength)));
}

double AppModel::attenuationDbForStrength(double strength) {
    // Strength maps to decibels on an exponential curve: 0 gives 6 dB, 0.5 gives about 24.5 dB and
    // 1 gives 100 dB. Values outside 0 to 1 are held at the ends.
    const double s = strength <= 0.0 ? 0.0 : std::min(strength, 1.0);
    return 6.0 * std::pow(100.0 / 6.0, s);
}

// --- timers -------------------------------------------------------------------------------------

void AppModel::watchdog() {
    if (m_shutDown) return;
    // Not while an installation runs or after it failed.
    if (m_driverState != DriverState::Installing && m_driverState != DriverState::Failed) {
        refreshDriverState();
    }
    if (m_isProcessing && m_engine != nullptr) {
        const std::uint64_t count = m_env.engine->inputCallbacks(m_engine);
        // An unchanged count means that no input arrived since the last tick. With readings 500,
        // 500, 500 the first sets the base, the second makes one stalled tick and the third makes
        // two, which stops the engine, about 4 seconds after input ceased. The reconcile() below
        // then starts it again if it is still wanted, since m_requested is empty.
        if (count == m_lastCallbackCount) {
            if (++m_stalledTicks > 1) {
                m_stalledTicks = 0;
                stopEngine();
            }
        } else {
            m_stalledTicks = 0;
        }
        m_lastCallbackCount = count;
        setLatency(m_env.engine->latencyMs(m_engine), false);
    }
    // Asked on each tick because a permission changed outside the application is noticed only by
    // reading it again.
    refreshMicPermission(false);
    reconcile();
}

void AppModel::tickUsage() {
    const double now = m_env.uptimeSeconds();
    // A gap of 90 s adds 5 s, and a clock that runs backwards adds 0.
    const double elapsed = std::min(std::max(now - m_lastUsageTick, 0.0), kMaxUsageStepSeconds);
    // Moved on even when nothing is being cleaned, so idle time is not credited once cleaning
    // starts.
    m_lastUsageTick = now;
    if (isCleaning()) m_stats->add(elapsed);
}

void AppModel::updateMeterTimer() {
    // The meter timer exists only while someone can see moving levels. A timer already running is
    // left alone, so repeated calls do not upset its rhythm.
    if (m_panelVisible && m_isProcessing && !m_shutDown) {
        if (m_meterTimer == nullptr) {
            m_meterTimer = new QTimer(this);
            m_meterTimer->setInterval(kMeterIntervalMs);
            connect(m_meterTimer, &QTimer::timeout, this, &AppModel::meterTick);
            m_meterTimer->start();
        }
    } else {
        delete m_meterTimer;
        m_meterTimer = nullptr;
    }
}

void AppModel::meterTick() {
    if (m_engine == nullptr) return;
    setLevels(m_env.engine->inputLevelDb(m_engine), m_env.engine->outputLevelDb(m_engine));
}

// --- settings -----------------------------------------------------------------------------------

void AppModel::setSelectedMicUID(const QString& uid) {
    // An equal UID is neither saved nor announced. A new one ends in reconcile(), which moves a
    // running engine to that microphone.
    if (uid == m_selectedMicUID) return;
    m_selectedMicUID = uid;
    m_settings.setValue(QLatin1String(kSelectedMicKey), uid);
    emit selectedMicUIDChanged();
    reconcile();
}

void AppModel::setNoiseCancellation(bool on) {
    const bool changed = on != m_noiseCancellation;
    m_noiseCancellation = on;
    // Saved and sent to the engine even when unchanged, so a default that was never stored becomes
    // an explicit choice.
    m_settings.setValue(QLatin1String(kNoiseCancellationKey), on);
    if (changed) emit noiseCancellationChanged();
    applyDenoise();
}

void AppModel::setStrength(double strength) {
    // A NaN would differ from itself on each comparison and would pass through the curve to the
    // engine.
    if (!std::isfinite(strength)) return;
    const bool changed = strength != m_strength;
    m_strength = strength;
    m_settings.setValue(QLatin1String(kStrengthKey), strength);
    if (changed) emit strengthChanged();
    pushAttenuation();
}

void AppModel::setPanelVisible(bool visible) {
    const bool changed = visible != m_panelVisible;
    m_panelVisible = visible;
    if (changed) emit panelVisibleChanged();
    updateMeterTimer();
}

bool AppModel::needsSignIn() const {
    // Without a configured backend nobody has to sign in. With one, a sign-in still in progress
    // counts as not signed in.
    return Calmora::Supabase::isConfigured() &&
           m_account->state() != AccountManager::State::SignedIn;
}

bool AppModel::isCleaning() const {
    return m_isProcessing && m_noiseCancellation && !needsSignIn();
}

std::optional<InputDevice> AppModel::selectedDevice() const {
    for (const InputDevice& device : m_devices) {
        if (device.uid == m_selectedMicUID) return device;
    }
    // A saved microphone that is not connected gives nullopt, and reconcile() then stops the
    // engine.
    return std::nullopt;
}

QVariantList AppModel::devicesVariant() const {
    QVariantList list;
    list.reserve(m_devices.size());
    for (const InputDevice& device : m_devices) list.append(QVariant::fromValue(device));
    return list;
}

QVariant AppModel::selectedDeviceVariant() const {
    const std::optional<InputDevice> device = selectedDevice();
    return device ? QVariant::fromValue(*device) : QVariant();
}

// --- account ------------------------------------------------------------------------------------

void AppModel::accountStateChanged() {
    const AccountManager::State state = m_account->state();
    // stateChanged also comes when the state stays the same, so the previous state is needed to
    // detect the end of a browser sign-in. Cancelling or timing out counts as an end too, not just
    // success.
    if (m_lastAccountState == AccountManager::State::SigningIn &&
        state != AccountManager::State::SigningIn) {
        // The panel is checked when the delay is over: if the user has opened it by then, no
        // request is sent.
        QTimer::singleShot(kPanelReopenDelayMs, this, [this] {
            if (!m_panelVisible && !m_shutDown) emit panelReopenRequested();
        });
    }
    m_lastAccountState = state;
    applyDenoise();
}

// --- devices, permission, default input, launch at login ---------------------------------------

void AppModel::refreshDriverState() {
    if (m_shutDown) return;
    m_driver->refresh();
}

void AppModel::installDriver() {
    if (m_shutDown || m_driver->isInstalling()) return;
    if (!m_lastError.isEmpty()) setLastError(QString());
    m_driver->installDriver();
}

void AppModel::syncDriverState() {
    using Kind = calmora::DriverState::Kind;
    // Inside this class the plain name DriverState means the model's own enum; the driver's type
    // of the same name needs its namespace.
    DriverState next = DriverState::Checking;
    switch (m_driver->state().kind) {
    case Kind::failed: next = DriverState::Failed; break;
    case Kind::checking: next = DriverState::Checking; break;
    case Kind::notInstalled: next = DriverState::NotInstalled; break;
    case Kind::outdated: next = DriverState::Outdated; break;
    case Kind::notLoaded: next = DriverState::NotLoaded; break;
    case Kind::ready: next = DriverState::Ready; break;
    case Kind::installing: next = DriverState::Installing; break;
    }
    const QString message = m_driver->state().message;
    // A new message under the same state is still published.
    if (next == m_driverState && message == m_driverMessage) return;
    m_driverState = next;
    m_driverMessage = message;
    emit driverStateChanged();
}

// After an installation: the watcher follows the new microphone, the list and the demand follow.
void AppModel::driverInstallFinished() {
    if (m_shutDown) return;
    m_env.engine->watchRefresh();
    // This reconciles only when it has to choose another microphone, hence the explicit call after
    // it.
    refreshDevices();
    reconcile();
}

FileCleaner* AppModel::cleaner() {
    // Built on the first request and owned by the model. The sign-in gate is passed as a function,
    // so the cleaner gets the state at the moment it asks.
    if (m_cleaner == nullptr)
        m_cleaner = new FileCleaner(
            fileCleanerServices(*m_composer, *m_stats, [this] { return needsSignIn(); }), this);
    return m_cleaner;
}

void AppModel::refreshMicPermission(bool requestIfNeeded) {
    const MicAccess::Status status = m_env.micAccess->status();
    switch (status) {
    case MicAccess::Status::Authorized: setMicPermission(MicPermission::Granted); break;
    case MicAccess::Status::NotDetermined: setMicPermission(MicPermission::Unknown); break;
    case MicAccess::Status::Restricted:
    case MicAccess::Status::Denied: setMicPermission(MicPermission::Denied); break;
    }
    if (status == MicAccess::Status::NotDetermined && requestIfNeeded) {
        // The answer may come on any thread; it is published on the main thread.
        m_env.micAccess->request([this](bool granted) {
            QMetaObject::invokeMethod(
                this, [this, granted] { permissionAnswered(granted); }, Qt::QueuedConnection);
        });
    }
}

void AppModel::permissionAnswered(bool granted) {
    if (m_shutDown) return;
    setMicPermission(granted ? MicPermission::Granted : MicPermission::Denied);
    reconcile();
}

void AppModel::refreshDevices() {
    const QList<InputDevice> devices = InputDevice::all();
    if (devices != m_devices) {
        m_devices = devices;
        emit devicesChanged();
    }
    const EngineApi& api = *m_env.engine;
    const std::uint32_t defaultInput = api.defaultInputDevice();
    // Zero means no device; without the first test, a system with neither a default input nor the
    // virtual microphone would compare 0 with 0 and report a match.
    const bool isDefault = defaultInput != 0 && defaultInput == api.deviceForUid(kVirtualMicUid);
    if (isDefault != m_calmoraIsDefaultInput) {
        m_calmoraIsDefaultInput = isDefault;
        emit calmoraIsDefaultInputChanged();
    }
    // With an empty list the saved choice is kept. If other microphones are present but the chosen
    // one is not, a replacement is picked and saved: the system default, else a built-in one, else
    // the first in the list.
    if (selectedDevice() || m_devices.isEmpty()) return;
    auto chosen = std::find_if(m_devices.cbegin(), m_devices.cend(),
                               [](const InputDevice& d) { return d.isDefault; });
    if (chosen == m_devices.cend()) {
        chosen = std::find_if(m_devices.cbegin(), m_devices.cend(),
                              [](const InputDevice& d) { return d.isBuiltIn; });
    }
    if (chosen == m_devices.cend()) chosen = m_devices.cbegin();
    setSelectedMicUID(chosen->uid);
}

void AppModel::makeCalmoraDefaultInput() {
    const EngineApi& api = *m_env.engine;
    const std::uint32_t mic = api.deviceForUid(kVirtualMicUid);
    if (mic == 0) return;
    const int status = api.setDefaultInputDevice(mic);
    if (status != 0) {
        setLastError(QStringLiteral("Couldn't change the default microphone (error %1).")
                         .arg(status));
    }
    // Done after a failure as well, so the published flag reflects what the system reports.
    refreshDevices();
}

void AppModel::setLaunchAtLogin(bool enabled) {
    QString reason;
    if (!m_env.launchAtLogin->setEnabled(enabled, &reason)) {
        setLastError(QStringLiteral("Couldn't change Launch at Login: ") + reason);
    }
    // Read back instead of assumed, and announced even if unchanged, so a switch in the view
    // returns to the true value after a failed attempt.
    m_launchAtLogin = m_env.launchAtLogin->isEnabled();
    emit launchAtLoginChanged();
}

// --- the device watcher -------------------------------------------------------------------------

void AppModel::installWatcher() {
    m_env.engine->watchStart(&AppModel::watcherCallback, this, kVirtualMicUid);
    m_watching = true;
}

void AppModel::watcherCallback(void* context, int event) {
    if (context == nullptr) return;
    // Calls the model directly, without queueing, so the watcher has to deliver its events on the
    // model's thread.
    static_cast<AppModel*>(context)->watcherEvent(event);
}

void AppModel::watcherEvent(int event) {
    if (m_shutDown) return;
    switch (event) {
    case 3:
        // Stopping clears m_requested, so the reconcile() at the end makes a fresh start even when
        // the device pair is the same as before.
        stopEngine();
        refreshDevices();
        break;
    case 1:
        m_env.engine->watchRefresh();
        refreshDevices();
        refreshDriverState();
        break;
    default:
        // Other events change nothing here, but the reconcile() below still reads again whether
        // the virtual microphone is in use.
        break;
    }
    reconcile();
}

// --- publishing ---------------------------------------------------------------------------------

void AppModel::setProcessing(bool processing) {
    m_isProcessing = processing;
    // Emitted without comparing, so moving a running engine to another device also notifies the
    // views.
    emit isProcessingChanged();
}

void AppModel::setLastError(const QString& message) {
    m_lastError = message;
    emit lastErrorChanged();
}

void AppModel::setMicPermission(MicPermission permission) {
    if (permission == m_micPermission) return;
    m_micPermission = permission;
    emit micPermissionChanged();
}

void AppModel::setLevels(float inputDb, float outputDb) {
    m_inputLevelDb = inputDb;
    // At this point the output level is still the previous one; a handler that needs both should
    // wait for the second signal.
    emit inputLevelDbChanged();
    m_outputLevelDb = outputDb;
    emit outputLevelDbChanged();
}

void AppModel::setLatency(int latencyMs, bool always) {
    // A start or a failed start publishes its value regardless; the watchdog's repeated readings
    // are announced only when they differ.
    if (!always && latencyMs == m_latencyMs) return;
    m_latencyMs = latencyMs;
    emit latencyMsChanged();
}

} // namespace calmora
