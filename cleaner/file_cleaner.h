// File cleaning: the model behind the clean-a-file page (a chosen audio or video file, the
// settings of its run, the phase of the work, the cleaned result and the last export), and the
// static operations it runs: rendering the file into a cleaned sound file, and exporting that file
// as WAV, M4A or, for a video, the video with its sound replaced.
//
// The static operations keep no state between calls and touch no model state. The model runs them
// on its own thread pool, hands in a CancelFlag and a progress callback, and publishes the outcome
// on the main thread.
//
// Failures of the static operations are thrown: CleanError (a sentence for the user),
// CancelledError (the run's flag was set), media::MediaError of kind platform and
// std::filesystem::filesystem_error (the platform's own description, to be shown after a prefix of
// the caller's).
#pragma once

#include "cleaner/cancel_flag.h"
#include "cleaner/clean_error.h"
#include "cleaner/dsp_api.h"
#include "platform/media/media_info.h"
#include "platform/media/video_composition.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace calmora {

// The model. Every property changes on the main thread, and every member function that is not
// static is called there. Inspection, cleaning and export run on the cleaner's own thread pool;
// each task holds the cleaner weakly and publishes through one hop to the main thread, which does
// nothing once the cleaner is gone. A cleaning run's late outcome is discarded through its own
// CancelFlag (every start() makes a new one); an inspection's or an export's, when a later load()
// came.
//
// The cleaned result is a private temporary file ("calmora-clean-<UUID>.caf"). It is shared by the
// model and a running export and deleted when the last of them lets go: after the next load(),
// start(), invalidateResult() that acts, or shutdown().
class FileCleaner : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasSource READ hasSource NOTIFY sourceChanged)
    Q_PROPERTY(QUrl sourceURL READ sourceURL NOTIFY sourceChanged)
    Q_PROPERTY(QString sourceName READ sourceName NOTIFY sourceChanged)
    Q_PROPERTY(bool sourceIsVideo READ sourceIsVideo NOTIFY sourceChanged)
    Q_PROPERTY(double sourceDuration READ sourceDuration NOTIFY sourceChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    // The payload of Processing (0..1); 0 in every other phase.
    Q_PROPERTY(double progress READ progress NOTIFY phaseChanged)
    // The payload of Failed, a sentence for the user; empty in every other phase.
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY phaseChanged)
    Q_PROPERTY(bool removeNoise READ removeNoise WRITE setRemoveNoise NOTIFY removeNoiseChanged)
    Q_PROPERTY(double strength READ strength WRITE setStrength NOTIFY strengthChanged)
    Q_PROPERTY(QString presetID READ presetID WRITE setPresetID NOTIFY presetIDChanged)
    Q_PROPERTY(QUrl cleanedURL READ cleanedURL NOTIFY cleanedURLChanged)
    Q_PROPERTY(QUrl exportedURL READ exportedURL NOTIFY exportedURLChanged)
    Q_PROPERTY(QString exportError READ exportError NOTIFY exportErrorChanged)
    Q_PROPERTY(QString blockedReason READ blockedReason NOTIFY blockedReasonChanged)
    // Raw values of the export formats offered now: "video", "m4a", "wav" for a video source,
    // "m4a", "wav" otherwise.
    Q_PROPERTY(QStringList exportFormats READ exportFormats NOTIFY sourceChanged)

public:
    static constexpr int kSampleRate = 48000;
    // Hop and delay when no denoiser runs: samples pass without delay.
    static constexpr std::size_t kPlainHop = 480;
    // The voice chain and the file writes work on blocks of at least this many samples (1 s).
    static constexpr std::size_t kChunkSamples = 48000;

    // The file being cleaned; compared field by field.
    struct Source {
        std::filesystem::path url; // the chosen file
        std::string name;          // its last path component, shown on the page
        bool isVideo = false;      // the file has at least one video track
        double duration = 0.0;     // seconds; 0 when not a finite number

        bool operator==(const Source&) const = default;
    };

    enum class ExportFormat { video, m4a, wav };
    static constexpr std::array<ExportFormat, 3> kAllExportFormats = {
        ExportFormat::video, ExportFormat::m4a, ExportFormat::wav};
    static std::string_view rawValue(ExportFormat format);
    static std::optional<ExportFormat> exportFormat(std::string_view rawValue);

    using Progress = std::function<void(double)>;

    // Noise-removal strength s (clamped to 0..1) to the denoiser's attenuation limit in dB:
    // 6 x (100/6)^s, computed in double precision (6 dB at 0, 100 dB at 1).
    static float attenuationForStrength(double strength);

    // A new name for a cleaned result: the system's temporary folder + "calmora-clean-" + UUID
    // + ".caf". Nothing is created.
    static std::filesystem::path temporaryCleanedPath();

    // [background thread] Decodes the source's sound (every audio track, mixed to mono 48 kHz
    // float), runs it hop by hop through a new denoiser created with attenuationDb when one is
    // given, drops the denoiser's delay so that the result has exactly as many samples as the
    // decoded sound and starts at the same instant, shapes it with a new voice chain set to voice,
    // and writes it as 32-bit float CAF to destination, which must not exist yet: it is created
    // readable and writable by the owner only. progress receives values in 0..0.99 as decoding
    // advances (never decreasing) and 1.0 once at the end; it runs on the calling thread.
    // cancel is checked before each decoded block and once after decoding: a set flag throws
    // CancelledError. On any failure or cancellation the partial destination is removed.
    static void render(const Source& source, const std::filesystem::path& destination,
                       std::optional<float> attenuationDb, const CalmoraVoiceParams& voice,
                       const CancelFlag& cancel, const Progress& progress);
    // The same with the given denoiser and voice-chain functions.
    static void render(const Source& source, const std::filesystem::path& destination,
                       std::optional<float> attenuationDb, const CalmoraVoiceParams& voice,
                       const CancelFlag& cancel, const Progress& progress, const DspApi& dsp);

    // [background thread] Writes the cleaned file as format at destination: wav and m4a convert
    // it; video replaces the source video's sound with it (through a temporary M4A in the
    // system's temporary folder, always deleted). A destination that is the source or the cleaned
    // file is refused with CleanError::kExportOntoSource before anything is touched. The result
    // is written to a new file beside the destination and renamed onto it only when complete,
    // so a failed export leaves whatever was at the destination unchanged. Callers must not
    // delete the destination beforehand: that would undo both protections.
    static void write(ExportFormat format, const Source& source,
                      const std::filesystem::path& cleaned,
                      const std::filesystem::path& destination);

    // [background thread] The cleaned file as 24-bit integer PCM, mono, 48 kHz WAV. Refuses a
    // destination that is the cleaned file; writes through a staged file as write() does.
    static void convertToWAV(const std::filesystem::path& cleaned,
                             const std::filesystem::path& destination);

    // [background thread] The cleaned file as AAC in an M4A file. As convertToWAV for safety.
    static void exportM4A(const std::filesystem::path& cleaned,
                          const std::filesystem::path& destination);

    // [any thread] The video file's video tracks with the sound file's first audio track,
    // starting at zero and cut at the video's end (see media::composeVideoWithAudio).
    static media::Composition videoWithAudio(const std::filesystem::path& video,
                                             const std::filesystem::path& audio);

    // --- the model -------------------------------------------------------------------------
    enum class Phase {
        Processing, // a cleaning run is under way (progress)
        Failed,     // the last inspection or cleaning failed (failureMessage)
        Empty,      // no file is loaded
        Loading,    // a file is being inspected
        Ready,      // a file is loaded and no result exists
        Done,       // a cleaned result exists (also after an export, successful or not)
        Exporting,  // an export is being written
    };
    Q_ENUM(Phase)

    static constexpr const char* kCantOpenText =
        "Calmora can't open this file. Try MP4, MOV, M4A, MP3 or WAV.";
    static constexpr const char* kNoSoundText = "This file has no sound to clean.";
    static constexpr const char* kSignInText = "Sign in to clean files.";
    static constexpr const char* kChooseTitle = "Choose a video or audio file to clean";

    // What the model needs from the rest of the application. [main thread]
    struct Services {
        std::function<bool()> needsSignIn; // the sign-in gate; empty: never
        // The voice values of a preset (with `enabled` already decided); none when unknown.
        std::function<std::optional<CalmoraVoiceParams>(const QString& presetID)> voicePreset;
        QString activePresetID;                                 // the preset of the first run
        std::function<void(double durationSeconds)> recordFile; // one cleaned file, counted
        DspApi dsp;                                             // the denoiser and voice chain
        // Inspects a file [worker thread]; throws on a file it cannot open.
        std::function<media::MediaInfo(const std::filesystem::path&)> inspect = media::inspect;
    };

    explicit FileCleaner(Services services, QObject* parent = nullptr);
    ~FileCleaner() override;

    const std::optional<Source>& source() const { return m_source; }
    bool hasSource() const { return m_source.has_value(); }
    QUrl sourceURL() const;
    QString sourceName() const;
    bool sourceIsVideo() const { return m_source && m_source->isVideo; }
    double sourceDuration() const { return m_source ? m_source->duration : 0.0; }
    Phase phase() const { return m_phase; }
    double progress() const { return m_progress; }
    QString failureMessage() const { return m_failure; }
    bool removeNoise() const { return m_removeNoise; }
    double strength() const { return m_strength; }
    QString presetID() const { return m_presetID; }
    QUrl cleanedURL() const;
    QUrl exportedURL() const;
    QString exportError() const { return m_exportError; }
    QString blockedReason() const;
    QStringList exportFormats() const;

    // Each also calls invalidateResult() afterwards, also for the same value.
    void setRemoveNoise(bool on);
    void setStrength(double strength);
    void setPresetID(const QString& id);

    // Cancels, forgets the result and inspects the file on the pool. A file that cannot be opened
    // or holds no sound fails with its sentence and keeps the previous source.
    Q_INVOKABLE void load(const QUrl& file);
    void load(const std::filesystem::path& file);
    // An open dialog (every audio and video type), then load(). Returns at once.
    Q_INVOKABLE void chooseFile();
    // Starts a cleaning run unless there is no source, a blocked reason, or the phase is
    // Processing, Loading or Exporting.
    Q_INVOKABLE void start();
    // Stops the current run: Ready (Empty without a source) at once; the run publishes nothing.
    Q_INVOKABLE void cancel();
    // Drops a finished result after a settings change (nothing while Processing, Loading or
    // Exporting, or without a result).
    Q_INVOKABLE void invalidateResult();
    // A save dialog proposing "<base> (clean).<ext>" beside the source, then exportResultTo().
    Q_INVOKABLE void exportResult(const QString& format);
    // Writes the result as `format` at `destination` on the pool (Exporting, then Done with
    // exportedURL or exportError). Nothing without a source and a result, or while Processing,
    // Loading or Exporting.
    void exportResultTo(ExportFormat format, const std::filesystem::path& destination);
    Q_INVOKABLE void exportResultTo(const QString& format, const QUrl& destination);
    // Shows exportedURL selected in the file manager (else opens its folder); nothing without one.
    Q_INVOKABLE void revealExport();
    // Cancels a running clean and deletes the cleaned file; later calls do nothing. The
    // destructor waits for the pool's tasks.
    Q_INVOKABLE void shutdown();
    // Waits until no task of the cleaner runs (their main-thread steps may still be queued);
    // false on time-out. For tests and an orderly exit.
    bool waitForTasks(int timeoutMs = -1);

    // The sign-in gate changed: blockedReason is published again.
    void signInGateChanged();

    // m:ss below one hour, h:mm:ss from one hour, of the seconds rounded half away from zero.
    Q_INVOKABLE static QString formatDuration(double seconds);
    // The export's extension: "m4a", "wav", or for video the source's own when it is mov, m4v or
    // mp4 (in lower case), else "mp4".
    static QString exportExtension(ExportFormat format, const Source& source);
    // "<source base name> (clean).<extension>".
    static QString proposedExportName(ExportFormat format, const Source& source);
    // Removes what a crashed run left in `folder` (the system's temporary folder by default):
    // the current user's regular files named exactly "calmora-clean-<UUID>.caf" or
    // "calmora-<UUID>.m4a". Returns how many were removed.
    static int removeLeftovers(const std::filesystem::path& folder);
    static int removeLeftovers();

signals:
    void sourceChanged();
    void phaseChanged();
    void removeNoiseChanged();
    void strengthChanged();
    void presetIDChanged();
    void cleanedURLChanged();
    void exportedURLChanged();
    void exportErrorChanged();
    void blockedReasonChanged();

private:
    class CleanedFile;

    void setPhase(Phase phase, double progress = 0.0, const QString& failure = {});
    void setReadyOrEmpty();
    void clearResult();
    void setExportedURL(std::optional<std::filesystem::path> url);
    void setExportError(const QString& text);
    bool isBusy() const;
    // Runs `step` on the main thread later, unless the cleaner is gone by then. [any thread]
    static void onMain(QPointer<FileCleaner> cleaner, std::function<void(FileCleaner&)> step);

    Services m_services;
    QThreadPool m_pool;
    std::optional<Source> m_source;
    Phase m_phase = Phase::Empty;
    double m_progress = 0.0;
    QString m_failure;
    bool m_removeNoise = true;
    double m_strength = 1.0;
    QString m_presetID;
    std::shared_ptr<CleanedFile> m_cleaned;
    std::optional<std::filesystem::path> m_exportedURL;
    QString m_exportError;
    std::shared_ptr<CancelFlag> m_cancelFlag = std::make_shared<CancelFlag>();
    quint64 m_loadGeneration = 0;
    bool m_shutDown = false;
};

} // namespace calmora
