// The application model: the one observable object behind the panel and the Studio window.
//
// It owns the engine and runs it exactly while another program records from the virtual
// microphone and everything the engine needs is there (engine loaded, microphone permission,
// bridge device, the chosen microphone). It keeps the user's settings ("selectedMicUID",
// "noiseCancellation", "strength" in QSettings "Calmora"/"Calmora"), follows device events,
// restarts a stalled capture, feeds the level meters and the usage statistics, and owns the
// account, the voice presets and the statistics.
//
// Threads: every method and property belongs to the main thread (the thread of the
// QCoreApplication). The engine's start, stop and destroy run on the engine queue, a worker thread
// "calmora.engine", in the order they were issued; the engine is created once on a thread of its
// own. Their results come back to the main thread as queued calls.
//
// Life cycle: construct, start() once, shutdown() at quit (also safe twice, and run by the
// destructor). After shutdown() nothing reaches the engine again: an engine still being created is
// destroyed when it arrives, start results that are still on their way publish nothing, and the
// device watcher no longer calls the model.
#pragma once

#include "account/account_manager.h"
#include "app/composer_store.h"
#include "app/driver_setup.h"
#include "app/engine_api.h"
#include "app/engine_queue.h"
#include "app/input_device.h"
#include "app/launch_at_login.h"
#include "app/mic_access.h"
#include "app/update_checker.h"
#include "app/usage_stats.h"
#include "cleaner/file_cleaner.h"

#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

class QTimer;

namespace calmora {

class AppModel : public QObject {
    Q_OBJECT
    // DriverState and EngineState share key names (Ready, Failed): QML knows them only by their
    // scoped names (AppModel.DriverState.Ready), so neither overwrites the other.
    Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

    // Input devices as the engine lists them (a list of InputDevice).
    Q_PROPERTY(QVariantList devices READ devicesVariant NOTIFY devicesChanged)
    // The UID of the chosen microphone; stored, and the demand re-checked, when it changes.
    Q_PROPERTY(QString selectedMicUID READ selectedMicUID WRITE setSelectedMicUID NOTIFY
                   selectedMicUIDChanged)
    // The entry of `devices` with the chosen UID (an InputDevice), or null.
    Q_PROPERTY(QVariant selectedDevice READ selectedDeviceVariant NOTIFY selectedDeviceChanged)
    Q_PROPERTY(bool noiseCancellation READ noiseCancellation WRITE setNoiseCancellation NOTIFY
                   noiseCancellationChanged)
    // Noise-removal strength, 0..1 (the attenuation limit is 6 x (100/6)^strength dB).
    Q_PROPERTY(double strength READ strength WRITE setStrength NOTIFY strengthChanged)
    Q_PROPERTY(DriverState driverState READ driverState NOTIFY driverStateChanged)
    // The reason of DriverState::Failed; empty otherwise.
    Q_PROPERTY(QString driverMessage READ driverMessage NOTIFY driverStateChanged)
    Q_PROPERTY(MicPermission micPermission READ micPermission NOTIFY micPermissionChanged)
    Q_PROPERTY(EngineState engineState READ engineState NOTIFY engineStateChanged)
    // Some program records from the virtual microphone.
    Q_PROPERTY(bool micInUse READ micInUse NOTIFY micInUseChanged)
    // The engine was started successfully with the current request.
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    // The virtual microphone is the system's default input.
    Q_PROPERTY(bool calmoraIsDefaultInput READ calmoraIsDefaultInput NOTIFY
                   calmoraIsDefaultInputChanged)
    // The last user-facing error of an engine start, a default-input change or a launch-at-login
    // change; empty for none.
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(float inputLevelDb READ inputLevelDb NOTIFY inputLevelDbChanged)
    Q_PROPERTY(float outputLevelDb READ outputLevelDb NOTIFY outputLevelDbChanged)
    // The delay the engine adds, whole milliseconds.
    Q_PROPERTY(int latencyMs READ latencyMs NOTIFY latencyMsChanged)
    // The autostart entry is in place; change it with setLaunchAtLogin().
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    // The auth backend is configured and no account is signed in: noise removal and the voice
    // chain stay off while the microphone passes through.
    Q_PROPERTY(bool needsSignIn READ needsSignIn NOTIFY needsSignInChanged)
    // Processing, noise removal on and no sign-in needed (the tray icon's "on" state).
    Q_PROPERTY(bool isCleaning READ isCleaning NOTIFY isCleaningChanged)
    // The panel is on screen; the panel sets it when it shows and hides (meters run only then).
    Q_PROPERTY(bool panelVisible READ panelVisible WRITE setPanelVisible NOTIFY panelVisibleChanged)
    Q_PROPERTY(calmora::AccountManager* account READ account CONSTANT)
    Q_PROPERTY(calmora::ComposerStore* composer READ composer CONSTANT)
    Q_PROPERTY(calmora::UsageStats* stats READ stats CONSTANT)
    Q_PROPERTY(calmora::UpdateChecker* updates READ updates CONSTANT)
    // The clean-a-file page's model, created on first use.
    Q_PROPERTY(calmora::FileCleaner* cleaner READ cleaner CONSTANT)

public:
    enum class EngineState { Loading, Ready, Failed };
    Q_ENUM(EngineState)
    enum class MicPermission { Unknown, Granted, Denied };
    Q_ENUM(MicPermission)
    enum class DriverState { Failed, Checking, NotInstalled, Outdated, NotLoaded, Ready, Installing };
    Q_ENUM(DriverState)

    // What the model talks to; tests replace any of it.
    struct Environment {
        const EngineApi* engine = &calmoraEngineApi();
        // Monotonic seconds (uptime); the steady clock when empty.
        std::function<double()> uptimeSeconds;
        // The date and time the usage statistics count days by; the system clock when empty.
        UsageStats::Clock wallClock;
        // The operating system's microphone permission; always granted when null.
        std::shared_ptr<MicAccess> micAccess;
        // The autostart entry; the user's autostart folder and this program when empty.
        std::optional<LaunchAtLogin> launchAtLogin;
        // Whether start() creates the usage and watchdog timers (tests run the ticks by hand).
        bool runTimers = true;
        // The virtual devices' installation; DriverInstaller on the process-wide audio system
        // when empty.
        std::optional<DriverSetup::Hooks> driver;
    };

    // The application's model, created on first use as a child of the application. [main]
    static AppModel& shared();

    explicit AppModel(Environment environment, QObject* parent = nullptr);
    ~AppModel() override;

    // The one-time start-up; later calls (and calls after shutdown()) do nothing.
    Q_INVOKABLE void start();
    // Saves the statistics, stops the timers and the watcher, and destroys the engine (waiting for
    // the engine queue and for an engine still being created). Safe twice.
    Q_INVOKABLE void shutdown();

    const QList<InputDevice>& devices() const { return m_devices; }
    QString selectedMicUID() const { return m_selectedMicUID; }
    void setSelectedMicUID(const QString& uid);
    std::optional<InputDevice> selectedDevice() const;
    bool noiseCancellation() const { return m_noiseCancellation; }
    void setNoiseCancellation(bool on);
    double strength() const { return m_strength; }
    // Non-finite values are ignored.
    void setStrength(double strength);
    DriverState driverState() const { return m_driverState; }
    QString driverMessage() const { return m_driverMessage; }
    MicPermission micPermission() const { return m_micPermission; }
    EngineState engineState() const { return m_engineState; }
    bool micInUse() const { return m_micInUse; }
    bool isProcessing() const { return m_isProcessing; }
    bool calmoraIsDefaultInput() const { return m_calmoraIsDefaultInput; }
    QString lastError() const { return m_lastError; }
    float inputLevelDb() const { return m_inputLevelDb; }
    float outputLevelDb() const { return m_outputLevelDb; }
    int latencyMs() const { return m_latencyMs; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    bool needsSignIn() const;
    bool isCleaning() const;
    bool panelVisible() const { return m_panelVisible; }
    void setPanelVisible(bool visible);

    AccountManager* account() const { return m_account; }
    ComposerStore* composer() const { return m_composer; }
    UsageStats* stats() const { return m_stats; }
    UpdateChecker* updates() const { return m_updates; }
    FileCleaner* cleaner();

    // Loads the virtual devices (the driver card's button): Installing, lastError cleared; the
    // load and the wait for the devices run on a worker; afterwards the watcher is re-attached,
    // the device list refreshed and the demand re-checked.
    Q_INVOKABLE void installDriver();

    // Makes the virtual microphone the system's default input; a refusal is shown in lastError.
    Q_INVOKABLE void makeCalmoraDefaultInput();
    // Writes or removes the autostart entry; launchAtLogin then shows what is really in place.
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    // Starts the level-meter timer while the panel is visible and the engine processes, else
    // stops it.
    Q_INVOKABLE void updateMeterTimer();

    // Re-reads the virtual devices' state unless an installation runs; loads them when they are
    // installed but missing (once after start-up, once more each time they vanish).
    void refreshDriverState();

    // The timers' work, public so that tests can run a tick without waiting for it.
    void watchdog();  // every 2 s
    void tickUsage(); // every 1 s
    void meterTick(); // every 42 ms while the meters run
    // Starts or stops the engine as demand and readiness say.
    void reconcile();
    // Re-reads the device list and the default input, and replaces a chosen microphone that is
    // gone (the watcher runs it on every device change).
    void refreshDevices();
    // Waits until every engine call issued so far has run; their results are then on their way
    // to the main thread. For tests.
    void waitForEngineQueue();
    // The level-meter timer runs. For tests.
    bool metersRunning() const { return m_meterTimer != nullptr; }

    // The attenuation limit in dB for a strength (clamped to 0..1): 6 x (100/6)^s.
    static double attenuationDbForStrength(double strength);

signals:
    void devicesChanged();
    void selectedMicUIDChanged();
    void selectedDeviceChanged();
    void noiseCancellationChanged();
    void strengthChanged();
    void driverStateChanged();
    void micPermissionChanged();
    void engineStateChanged();
    void micInUseChanged();
    void isProcessingChanged();
    void calmoraIsDefaultInputChanged();
    void lastErrorChanged();
    void inputLevelDbChanged();
    void outputLevelDbChanged();
    void latencyMsChanged();
    void launchAtLoginChanged();
    void needsSignInChanged();
    void isCleaningChanged();
    void panelVisibleChanged();
    // A browser sign-in ended while the panel was hidden: the shell opens the panel again.
    void panelReopenRequested();

private:
    using DevicePair = std::pair<std::uint32_t, std::uint32_t>; // (input, bridge)

    QVariantList devicesVariant() const;
    QVariant selectedDeviceVariant() const;

    void loadEngine();
    void engineCreated();
    void startEngine(std::uint32_t input, std::uint32_t bridge);
    void startFinished(DevicePair pair, int result, const QString& message);
    void stopEngine();
    void applyDenoise();
    void applyVoice();
    void pushAttenuation();
    void refreshMicPermission(bool requestIfNeeded);
    void permissionAnswered(bool granted);
    void installWatcher();
    void watcherEvent(int event);
    static void watcherCallback(void* context, int event);
    void accountStateChanged();
    void setProcessing(bool processing);
    void setLastError(const QString& message);
    void setMicPermission(MicPermission permission);
    void setLevels(float inputDb, float outputDb);
    void setLatency(int latencyMs, bool always);
    void syncDriverState();
    void driverInstallFinished();

    Environment m_env;
    QSettings m_settings;

    AccountManager* m_account = nullptr;
    ComposerStore* m_composer = nullptr;
    UsageStats* m_stats = nullptr;
    DriverSetup* m_driver = nullptr;
    UpdateChecker* m_updates = nullptr;
    FileCleaner* m_cleaner = nullptr;

    QList<InputDevice> m_devices;
    QString m_selectedMicUID;
    bool m_noiseCancellation = true;
    double m_strength = 1.0;
    DriverState m_driverState = DriverState::Checking;
    QString m_driverMessage;
    MicPermission m_micPermission = MicPermission::Unknown;
    EngineState m_engineState = EngineState::Loading;
    bool m_micInUse = false;
    bool m_isProcessing = false;
    bool m_calmoraIsDefaultInput = false;
    QString m_lastError;
    float m_inputLevelDb = -120.0f;
    float m_outputLevelDb = -120.0f;
    int m_latencyMs = 0;
    bool m_launchAtLogin = false;
    bool m_panelVisible = false;

    CalmoraEngine* m_engine = nullptr;
    std::optional<DevicePair> m_requested;
    QTimer* m_meterTimer = nullptr;
    QTimer* m_watchdogTimer = nullptr;
    QTimer* m_usageTimer = nullptr;
    std::uint64_t m_lastCallbackCount = 0;
    int m_stalledTicks = 0;
    bool m_started = false;
    bool m_shutDown = false;
    bool m_watching = false;
    double m_lastUsageTick = 0.0;
    AccountManager::State m_lastAccountState = AccountManager::State::SignedOut;

    EngineQueue m_engineQueue;
    // Engine creation: the creating thread leaves its result here, then tells the main thread.
    std::thread m_creator;
    std::mutex m_createdMutex;
    CalmoraEngine* m_created = nullptr;
};

} // namespace calmora
