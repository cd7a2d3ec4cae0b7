// The file cleaner model: the member functions of FileCleaner (the static pipeline is in
// file_cleaner.cpp).
#include "cleaner/file_cleaner.h"

#include "cleaner/temp_files.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace calmora {

namespace {

// Goes through UTF-8 std::string, as toPath() does in the other direction, so a path that passes
// through both helpers comes back unchanged as long as its bytes are valid UTF-8.
QString fromPath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

std::filesystem::path toPath(const QString& path) {
    return std::filesystem::path(path.toStdString());
}

// The description of a failure: a CleanError's message, else the error's own text.
QString errorText(std::exception_ptr error, bool* isCleanError = nullptr) {
    // The flag is reset before the rethrow, so the caller gets a definite answer whichever handler
    // runs. start() uses it to decide whether the text still needs a prefix.
    if (isCleanError != nullptr) *isCleanError = false;
    try {
        std::rethrow_exception(error);
    } catch (const CleanError& e) {
        if (isCleanError != nullptr) *isCleanError = true;
        return QString::fromStdString(e.message());
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace

// The cleaned result on disk, deleted when its last holder lets go.
class FileCleaner::CleanedFile {
public:
    explicit CleanedFile(std::filesystem::path path) : m_path(std::move(path)) {}
    ~CleanedFile() { temp_files::removeQuietly(m_path); }
    // One object owns one file on disk. A copy would delete the file while the other copy still
    // pointed at it, so sharing goes through the shared_ptr instead.
    CleanedFile(const CleanedFile&) = delete;
    CleanedFile& operator=(const CleanedFile&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// m_presetID reads m_services.activePresetID, not the parameter, which has been moved from by
// then. This relies on m_services being declared before m_presetID in the class.
FileCleaner::FileCleaner(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_presetID(m_services.activePresetID) {
    // Services already defaults inspect, so this catches a caller that assigned an empty function.
    // Calling an empty one would throw inside the load task, and every file would end with
    // kCantOpenText.
    if (!m_services.inspect) m_services.inspect = media::inspect;
}

FileCleaner::~FileCleaner() {
    // shutdown() comes first so that a running clean sees its flag and can stop early. Inspections
    // and exports have no such flag, so the wait below lasts until they finish. Steps still queued
    // for the main thread find the QPointer null later and do nothing.
    shutdown();
    m_pool.waitForDone();
}

// Worker tasks only carry the weak pointer; it is tested and dereferenced in the posted call, on
// the thread where the cleaner lives. The cleaner therefore cannot vanish between the test and the
// step. Without an application object the step is dropped.
void FileCleaner::onMain(QPointer<FileCleaner> cleaner, std::function<void(FileCleaner&)> step) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    // The step's captures (a cleaned file among them) are released with the posted call, also
    // when the cleaner is gone and the step never runs.
    QMetaObject::invokeMethod(
        app,
        [cleaner, step = std::move(step)] {
            if (cleaner) step(*cleaner);
        },
        Qt::QueuedConnection);
}

// --- properties --------------------------------------------------------------------------------

QUrl FileCleaner::sourceURL() const {
    return m_source ? QUrl::fromLocalFile(fromPath(m_source->url)) : QUrl();
}

QString FileCleaner::sourceName() const {
    return m_source ? QString::fromStdString(m_source->name) : QString();
}

QUrl FileCleaner::cleanedURL() const {
    return m_cleaned ? QUrl::fromLocalFile(fromPath(m_cleaned->path())) : QUrl();
}

QUrl FileCleaner::exportedURL() const {
    return m_exportedURL ? QUrl::fromLocalFile(fromPath(*m_exportedURL)) : QUrl();
}

QString FileCleaner::blockedReason() const {
    // Computed on each read and never stored, so start() always sees the current state of the
    // gate. An empty string means not blocked, also when no gate was given.
    return m_services.needsSignIn && m_services.needsSignIn() ? QString::fromLatin1(kSignInText)
                                                              : QString();
}

QStringList FileCleaner::exportFormats() const {
    QStringList formats;
    for (const ExportFormat f : kAllExportFormats) {
        if (f == ExportFormat::video && !sourceIsVideo()) continue;
        // The length is passed along because a string_view need not end in a null character.
        formats.append(QString::fromLatin1(rawValue(f).data(), qsizetype(rawValue(f).size())));
    }
    return formats;
}

void FileCleaner::setRemoveNoise(bool on) {
    if (on != m_removeNoise) {
        m_removeNoise = on;
        emit removeNoiseChanged();
    }
    invalidateResult();
}

void FileCleaner::setStrength(double strength) {
    if (strength != m_strength) {
        m_strength = strength;
        emit strengthChanged();
    }
    invalidateResult();
}

void FileCleaner::setPresetID(const QString& id) {
    if (id != m_presetID) {
        m_presetID = id;
        emit presetIDChanged();
    }
    invalidateResult();
}

void FileCleaner::signInGateChanged() {
    emit blockedReasonChanged();
}

void FileCleaner::setPhase(Phase phase, double progress, const QString& failure) {
    // The payloads count as part of the phase: Processing at 0.10 and then at 0.11 is a change and
    // is signalled, while a second identical call is silent. The defaults of 0 and an empty text
    // clear the old payload whenever a caller names only the phase.
    if (phase == m_phase && progress == m_progress && failure == m_failure) return;
    // All three fields are set before the signal, so a listener that reads progress or
    // failureMessage never sees values of the previous phase.
    m_phase = phase;
    m_progress = progress;
    m_failure = failure;
    emit phaseChanged();
}

void FileCleaner::setReadyOrEmpty() {
    setPhase(m_source ? Phase::Ready : Phase::Empty);
}

bool FileCleaner::isBusy() const {
    return m_phase == Phase::Processing || m_phase == Phase::Loading || m_phase == Phase::Exporting;
}

void FileCleaner::clearResult() {
    if (!m_cleaned) return;
    m_cleaned.reset(); // deleted now, or when a running export lets go
    emit cleanedURLChanged();
}

void FileCleaner::setExportedURL(std::optional<std::filesystem::path> url) {
    if (url == m_exportedURL) return;
    m_exportedURL = std::move(url);
    emit exportedURLChanged();
}

void FileCleaner::setExportError(const QString& text) {
    if (text == m_exportError) return;
    m_exportError = text;
    emit exportErrorChanged();
}

// --- loading -----------------------------------------------------------------------------------

void FileCleaner::load(const QUrl& file) {
    // A URL without a scheme, such as one made from the plain text "/a/b.mp3", is not a local file
    // to Qt; its text is then taken as the path.
    load(toPath(file.isLocalFile() ? file.toLocalFile() : file.toString()));
}

void FileCleaner::load(const std::filesystem::path& file) {
    if (m_shutDown) return;
    // cancel() must come before the Loading phase is set. It may move Processing to Ready, and its
    // flag keeps the old run from publishing over this load. A running export is not stopped; the
    // new generation below discards its outcome.
    cancel();
    clearResult();
    setPhase(Phase::Loading);
    setExportedURL(std::nullopt);
    // Each load takes the next number, and its outcome counts only while that number is the
    // latest. If loads A and B get 1 and 2, A's step finds 2 in the model and returns, whichever
    // inspection finishes first. Exports compare the same number.
    const quint64 generation = ++m_loadGeneration;
    QPointer<FileCleaner> self(this);
    // Copied so that the task never reads m_services, which belongs to the main thread.
    auto inspect = m_services.inspect;
    m_pool.start([self, generation, file, inspect] {
        std::optional<Source> source;
        QString failure;
        try {
            const media::MediaInfo info = inspect(file);
            if (!info.hasAudio) {
                failure = QString::fromLatin1(kNoSoundText);
            } else {
                const double duration =
                    std::isfinite(info.durationSeconds) ? info.durationSeconds : 0.0;
                source = Source{file, file.filename().string(), info.hasVideo, duration};
            }
        } catch (...) {
            failure = QString::fromLatin1(kCantOpenText);
        }
        onMain(self, [generation, source, failure](FileCleaner& c) {
            // Of two quick loads, only the later one publishes.
            if (c.m_shutDown || generation != c.m_loadGeneration) return;
            if (source) {
                // Loading the same file again, with equal name, kind and duration, gives Ready
                // without a sourceChanged signal. On failure m_source is left alone, so start()
                // can still run on the previous file.
                if (source != c.m_source) {
                    c.m_source = source;
                    emit c.sourceChanged();
                }
                c.setPhase(Phase::Ready);
            } else {
                c.setPhase(Phase::Failed, 0.0, failure);
            }
        });
    });
}

void FileCleaner::chooseFile() {
    if (m_shutDown) return;
    QStringList patterns;
    // Several types can share a pattern; the set keeps each one once in the filter, while the list
    // keeps the order.
    QSet<QString> seen;
    for (const QMimeType& type : QMimeDatabase().allMimeTypes()) {
        if (!type.name().startsWith(QLatin1String("audio/")) &&
            !type.name().startsWith(QLatin1String("video/")))
            continue;
        for (const QString& glob : type.globPatterns())
            if (!seen.contains(glob)) {
                seen.insert(glob);
                patterns.append(glob);
            }
    }
    auto* dialog = new QFileDialog(nullptr, QString::fromLatin1(kChooseTitle));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog->setNameFilter(QStringLiteral("Audio and video files (%1)").arg(patterns.join(' ')));
    // The dialog has no parent and frees itself on close. Passing this as context breaks the
    // connection if the cleaner is destroyed while the dialog is still open.
    connect(dialog, &QFileDialog::fileSelected, this,
            [this](const QString& file) { load(toPath(file)); });
    dialog->open();
}

// --- cleaning ----------------------------------------------------------------------------------

void FileCleaner::start() {
    if (m_shutDown || !m_source || !blockedReason().isEmpty() || isBusy()) return;
    clearResult();
    setExportedURL(std::nullopt);
    setExportError(QString());

    // Settings, source and functions are copied here on the main thread, so the task works on a
    // fixed snapshot. No value means no denoiser at all, which differs from strength 0, where the
    // denoiser still runs at a 6 dB limit.
    const std::optional<float> attenuation =
        m_removeNoise ? std::optional<float>(attenuationForStrength(m_strength)) : std::nullopt;
    std::optional<CalmoraVoiceParams> preset;
    if (m_services.voicePreset) preset = m_services.voicePreset(m_presetID);
    CalmoraVoiceParams voice{}; // unknown preset: all zero, chain off
    if (preset) voice = *preset;

    // A flag, once set, stays with its run. The fresh one lets this run proceed after an earlier
    // cancel(), while steps of older runs still hold their own set flag.
    auto flag = std::make_shared<CancelFlag>();
    m_cancelFlag = flag;
    setPhase(Phase::Processing, 0.0);

    const Source source = *m_source;
    const std::filesystem::path destination = temporaryCleanedPath();
    const DspApi dsp = m_services.dsp;
    QPointer<FileCleaner> self(this);
    m_pool.start([self, source, destination, attenuation, voice, flag, dsp] {
        double last = -1.0;
        const auto progress = [&](double p) {
            // Limits the steps posted to the main thread to about one per percent. After 0.500 is
            // sent, 0.505 is dropped and 0.512 passes. Starting from -1 lets the first value
            // through, and 1.0 passes however small the gap.
            if (!(p >= 1.0 || p - last >= 0.01)) return;
            last = p;
            onMain(self, [flag, p](FileCleaner& c) {
                if (!flag->isCancelled() && c.m_phase == Phase::Processing)
                    c.setPhase(Phase::Processing, p);
            });
        };
        try {
            render(source, destination, attenuation, voice, *flag, progress, dsp);
        } catch (...) {
            // render() has removed its partial file. A cancelled run publishes nothing: cancel()
            // has set the phase already, and a newer run may be under way.
            if (flag->isCancelled()) return;
            bool own = false;
            const QString reason = errorText(std::current_exception(), &own);
            const QString text = own ? reason : QStringLiteral("Cleaning failed: ") + reason;
            onMain(self, [flag, text](FileCleaner& c) {
                if (flag->isCancelled() || c.m_shutDown) return;
                c.setPhase(Phase::Failed, 0.0, text);
            });
            return;
        }
        // The file gets its owner before the flag is tested, so every path from here on, including
        // a posted step that never runs, ends in its deletion unless the model takes it.
        auto cleaned = std::make_shared<CleanedFile>(destination);
        if (flag->isCancelled()) return; // `cleaned` deletes the file
        onMain(self, [flag, cleaned, duration = source.duration](FileCleaner& c) {
            // Tested again because cancel() or shutdown() may have run between posting and this
            // call. Both run on the main thread, so nothing can change during the step itself.
            if (flag->isCancelled() || c.m_shutDown) return; // dropping `cleaned` deletes it
            c.m_cleaned = cleaned;
            emit c.cleanedURLChanged();
            c.setPhase(Phase::Done);
            // Counted last and only for a result that was published; failed and cancelled runs
            // never reach this line.
            if (c.m_services.recordFile) c.m_services.recordFile(duration);
        });
    });
}

void FileCleaner::cancel() {
    // Setting the flag when no run is active is harmless, since start() makes a new one. Only
    // Processing changes phase here, so Loading and Exporting are left as they are.
    m_cancelFlag->cancel();
    if (m_phase == Phase::Processing) setReadyOrEmpty();
}

void FileCleaner::invalidateResult() {
    // Without a result nothing happens, so a settings change after a failed run leaves the Failed
    // phase and its message in place.
    if (!m_cleaned || isBusy()) return;
    clearResult();
    setExportedURL(std::nullopt);
    setReadyOrEmpty();
}

// --- export ------------------------------------------------------------------------------------

QString FileCleaner::exportExtension(ExportFormat format, const Source& source) {
    switch (format) {
    case ExportFormat::m4a:
        return QStringLiteral("m4a");
    case ExportFormat::wav:
        return QStringLiteral("wav");
    case ExportFormat::video:
        break;
    }
    std::string ext = source.url.extension().string();
    // extension() includes the dot: ".MOV" becomes "MOV" and then "mov", which is kept. A name
    // ending in ".mkv", or one without an extension, gives "mp4".
    if (!ext.empty()) ext.erase(0, 1);
    const QString lower = QString::fromStdString(ext).toLower();
    if (lower == QLatin1String("mov") || lower == QLatin1String("m4v") ||
        lower == QLatin1String("mp4"))
        return lower;
    return QStringLiteral("mp4");
}

QString FileCleaner::proposedExportName(ExportFormat format, const Source& source) {
    // stem() removes only the last extension, so "talk.final.mov" exported as wav is proposed as
    // "talk.final (clean).wav".
    return QString::fromStdString(source.url.stem().string()) + QStringLiteral(" (clean).") +
           exportExtension(format, source);
}

void FileCleaner::exportResult(const QString& format) {
    const std::optional<ExportFormat> chosen = exportFormat(format.toStdString());
    if (m_shutDown || !chosen || !m_source || !m_cleaned || isBusy()) return;
    const QString ext = exportExtension(*chosen, *m_source);
    QString mime =
        QMimeDatabase()
            .mimeTypeForFile(QStringLiteral("export.") + ext, QMimeDatabase::MatchExtension)
            .name();
    // Qt answers application/octet-stream for an extension its database does not know, which would
    // be no useful filter in the dialog.
    if (mime.isEmpty() || mime == QLatin1String("application/octet-stream"))
        mime = QStringLiteral("video/mp4");
    auto* dialog = new QFileDialog(nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDirectory(fromPath(m_source->url.parent_path()));
    dialog->setMimeTypeFilters({mime});
    dialog->setDefaultSuffix(ext);
    dialog->selectFile(proposedExportName(*chosen, *m_source));
    const ExportFormat f = *chosen;
    // Only the format is fixed when the dialog opens. exportResultTo() repeats the checks on
    // source, result and phase, because these can change before a name is chosen.
    connect(dialog, &QFileDialog::fileSelected, this,
            [this, f](const QString& file) { exportResultTo(f, toPath(file)); });
    dialog->open();
}

void FileCleaner::exportResultTo(const QString& format, const QUrl& destination) {
    const std::optional<ExportFormat> chosen = exportFormat(format.toStdString());
    if (!chosen || !destination.isLocalFile()) return;
    exportResultTo(*chosen, toPath(destination.toLocalFile()));
}

void FileCleaner::exportResultTo(ExportFormat format, const std::filesystem::path& destination) {
    if (m_shutDown || !m_source || !m_cleaned || isBusy()) return;
    setPhase(Phase::Exporting);
    setExportError(QString());
    // The export holds the cleaned file until it ends: a load() meanwhile lets go of the model's
    // hold only. write() itself refuses the source and the cleaned file as destination and
    // replaces whatever lies there only once the new file is complete.
    const std::shared_ptr<CleanedFile> cleaned = m_cleaned;
    const Source source = *m_source;
    const quint64 generation = m_loadGeneration;
    QPointer<FileCleaner> self(this);
    m_pool.start([self, cleaned, source, format, destination, generation] {
        QString failure;
        try {
            write(format, source, cleaned->path(), destination);
        } catch (...) {
            failure = QStringLiteral("Export failed: ") + errorText(std::current_exception());
        }
        onMain(self, [failure, destination, generation, cleaned](FileCleaner& c) {
            // After a later load() the phase belongs to that load, so this outcome is not
            // published. The exported file stays at its destination all the same.
            if (c.m_shutDown || generation != c.m_loadGeneration) return;
            if (failure.isEmpty())
                c.setExportedURL(destination);
            else
                c.setExportError(failure);
            c.setPhase(Phase::Done);
        });
    });
}

void FileCleaner::revealExport() {
    if (!m_exportedURL) return;
    const QString file = fromPath(*m_exportedURL);
    const QUrl folder = QUrl::fromLocalFile(fromPath(m_exportedURL->parent_path()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    // The call is asynchronous, so the main thread does not wait for a file manager. An error
    // reply, for example when no service has that name, leads to opening the folder instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [folder](QDBusPendingCallWatcher* w) {
                if (w->isError()) QDesktopServices::openUrl(folder);
                w->deleteLater();
            });
}

// --- life cycle ----------------------------------------------------------------------------------

void FileCleaner::shutdown() {
    if (m_shutDown) return;
    cancel();
    clearResult();
    // Set after cancel() and clearResult(), so listeners still get their signals. From here on
    // load(), start() and the exports return at once, and queued outcomes are dropped; queued
    // progress steps stop at the cancelled flag.
    m_shutDown = true;
}

bool FileCleaner::waitForTasks(int timeoutMs) {
    return m_pool.waitForDone(timeoutMs);
}

int FileCleaner::removeLeftovers(const std::filesystem::path& folder) {
    // An upper-case UUID as temp_files::newUuid() writes it.
    static const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
    static const std::regex names("calmora-clean-" + uuid + "\\.caf|calmora-" + uuid + "\\.m4a");
    int removed = 0;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop is skipped
    // or ends, and the count so far is returned.
    for (std::filesystem::directory_iterator it(
             folder, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Exactly the names this program gives: a cleaned result, a video export's sound.
        if (!std::regex_match(name, names)) continue;
        struct stat info {};
        // lstat() looks at the entry itself, so a symbolic link with a matching name is not a
        // regular file and is skipped. The owner check leaves other users' files in a shared
        // temporary folder alone.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        std::error_code ignored;
        if (std::filesystem::remove(it->path(), ignored)) ++removed;
    }
    return removed;
}

int FileCleaner::removeLeftovers() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    return ec ? 0 : removeLeftovers(folder);
}

// --- formatting --------------------------------------------------------------------------------

QString FileCleaner::formatDuration(double seconds) {
    // Callers give finite, non-negative values; anything else shows as 0:00.
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e12) : 0.0;
    // Rounding comes before the choice of form, so 3599.5 becomes 3600 and shows as 1:00:00, not
    // 60:00. Likewise 59.5 gives 1:00. The upper bound of 1e12 keeps llround() within the range of
    // long long.
    const long long s = std::llround(bounded);
    if (s < 3600) return QString::asprintf("%lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

} // namespace calmora
