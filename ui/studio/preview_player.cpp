/*
 * Plays the original and the cleaned version of a recording through one media player and switches
 * between them at the same position. load() numbers each request; for video a worker first
 * composes a temporary file with the cleaned sound, and install() then runs on the player's own
 * thread and accepts the result only if its number is still current. swapItems() leaves a position
 * and a play flag for the media status handler, which applies them once the new source has loaded.
 * A temporary file is listed in m_unclaimed until install() takes it over.
 */
#include "ui/studio/preview_player.h"

#include "cleaner/temp_files.h"
#include "platform/media/video_composition.h"

#include <QAudioDevice>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMutex>
#include <QRegularExpression>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

namespace calmora {

namespace {

// The cleaned sound is 32-bit float PCM, which MP4 cannot hold: the preview is always a
// QuickTime file (whatever its name), which holds it and every video MP4 holds, so nothing is
// encoded. Only the player reads it, and it goes by the content.
void composeWithPassThrough(const std::filesystem::path& video, const std::filesystem::path& audio,
                            const std::filesystem::path& destination) {
    const media::Composition composition = media::composeVideoWithAudio(video, audio);
    media::writeComposition(composition, destination, media::VideoFileType::quickTime,
                            media::VideoEncoding::passThrough);
}

} // namespace

PreviewPlayer::PreviewPlayer(QObject* parent)
    : QObject(parent), m_devices(new QMediaDevices(this)), m_composer(composeWithPassThrough) {
    // One thread, so compositions run one after another in the order of the load() calls.
    m_pool.setMaxThreadCount(1);
    connect(&m_player, &QMediaPlayer::playbackStateChanged, this, &PreviewPlayer::playingChanged);
    connect(&m_player, &QMediaPlayer::positionChanged, this, &PreviewPlayer::positionChanged);
    connect(&m_player, &QMediaPlayer::durationChanged, this, &PreviewPlayer::durationChanged);
    connect(&m_player, &QMediaPlayer::sourceChanged, this, &PreviewPlayer::sourceChanged);
    connect(&m_player, &QMediaPlayer::mediaStatusChanged, this,
            [this](QMediaPlayer::MediaStatus status) {
                // A seek issued before the new source has loaded may be dropped, restarting the
                // side at 0: it waits for the loaded media.
                if (m_seekAfterLoad < 0 || (status != QMediaPlayer::LoadedMedia &&
                                            status != QMediaPlayer::BufferedMedia))
                    return;
                const qint64 position = m_seekAfterLoad;
                // Reset before the seek, so that further status changes, including those the seek
                // itself causes, do not repeat it.
                m_seekAfterLoad = -1;
                m_player.setPosition(position);
                if (m_playAfterLoad)
                    m_player.play();
                m_playAfterLoad = false;
            });
    // Playing with an audio output and no device crashes the multimedia backend: the output is
    // attached only while the system has one.
    connect(m_devices, &QMediaDevices::audioOutputsChanged, this,
            &PreviewPlayer::followAudioOutputs);
    // The signal reports only later changes, so the state at start is picked up here.
    followAudioOutputs();
}

PreviewPlayer::~PreviewPlayer() {
    m_player.stop();
    // Compositions still running finish before the player goes; whatever they wrote is deleted.
    m_pool.waitForDone();
    {
        // Queued install() calls are dropped with this object, so the files they would have taken
        // over are still listed here and must be deleted now.
        QMutexLocker lock(&m_mutex);
        for (const auto& file : m_unclaimed)
            temp_files::removeQuietly(file);
        m_unclaimed.clear();
    }
    // The player lets go of the preview file before it is deleted.
    m_player.setSource(QUrl());
    removePreviewFile();
}

void PreviewPlayer::followAudioOutputs() {
    const bool available = !QMediaDevices::audioOutputs().isEmpty();
    // m_audio is non-null exactly while an output is attached, so going from two devices to one
    // changes nothing here.
    if (available && !m_audio) {
        m_audio = new QAudioOutput(this);
        m_player.setAudioOutput(m_audio);
        emit hasAudioOutputChanged();
    } else if (!available && m_audio) {
        m_player.pause();
        // Detached before the delete, so the player is not left with a pointer to a deleted
        // output. Playback stays paused when a device returns.
        m_player.setAudioOutput(nullptr);
        delete m_audio;
        m_audio = nullptr;
        emit hasAudioOutputChanged();
    }
}

void PreviewPlayer::setVideoOutput(QObject* output) {
    if (output == m_videoOutput)
        return;
    m_videoOutput = output;
    m_player.setVideoOutput(output);
    emit videoOutputChanged();
}

void PreviewPlayer::setShowCleaned(bool cleaned) {
    if (cleaned == m_showCleaned)
        return;
    m_showCleaned = cleaned;
    emit showCleanedChanged();
    // With nothing loaded, swapItems() returns at once and only the flag has changed.
    swapItems();
}

void PreviewPlayer::swapItems() {
    const QUrl item = m_showCleaned ? m_cleaned : m_original;
    if (item.isEmpty())
        return;
    // Position and play state must be read before setSource(), which stops playback and discards
    // the current media.
    const qint64 position = m_player.position();
    const bool wasPlaying = playing();
    m_player.setSource(item);
    m_seekAfterLoad = position;
    m_playAfterLoad = wasPlaying;
}

void PreviewPlayer::load(const QUrl& source, bool isVideo, const QUrl& cleaned) {
    // A higher number makes the results of earlier load() calls stale. m_pending counts requests
    // whose install() has not run yet; install() lowers it for stale results too.
    const quint64 generation = ++m_generation;
    ++m_pending;
    if (!isVideo) {
        // Sound alone needs no composition, but install() is still queued, so loadFinished() comes
        // after load() has returned, as it does for video.
        QMetaObject::invokeMethod(
            this, [this, generation, source, cleaned] { install(generation, source, cleaned, {}); },
            Qt::QueuedConnection);
        return;
    }
    const std::filesystem::path video = source.toLocalFile().toStdString();
    const std::filesystem::path audio = cleaned.toLocalFile().toStdString();
    // The prefix is the one removeLeftovers() searches for, so a file left behind by a crash can
    // be found later.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("calmora-preview-" + temp_files::newUuid() + video.extension().string());
    // Copied, so the worker uses the composer as it was at the time of this call and does not read
    // the member.
    Composer composer = m_composer;
    m_pool.start([this, generation, source, cleaned, video, audio, file,
                                          composer] {
        // Stays empty unless the composition succeeds; the queued call takes an empty path as the
        // sign to play the cleaned sound by itself.
        std::filesystem::path made;
        try {
            {
                // Listed before the file exists, so there is no moment at which a file is on disk
                // but unknown to the destructor.
                QMutexLocker lock(&m_mutex);
                m_unclaimed.insert(file);
            }
            temp_files::createPrivateFile(file);
            composer(video, audio, file);
            made = file;
        } catch (const std::exception& error) {
            qInfo("Calmora: the preview plays the cleaned sound alone: %s", error.what());
            temp_files::removeQuietly(file);
            QMutexLocker lock(&m_mutex);
            m_unclaimed.erase(file);
        }
        // The destructor waits for this task, so `this` is alive here; the queued call is
        // dropped with the player.
        QMetaObject::invokeMethod(
            this,
            [this, generation, source, cleaned, made] {
                {
                    // From here install() is responsible for the file and either keeps or deletes
                    // it. After a failure `made` is empty and this erase finds nothing, since the
                    // catch block has already removed the entry.
                    QMutexLocker lock(&m_mutex);
                    m_unclaimed.erase(made);
                }
                install(generation, source, made.empty() ? cleaned
                                                         : QUrl::fromLocalFile(QString::fromStdString(
                                                               made.string())),
                        made);
            },
            Qt::QueuedConnection);
    });
}

void PreviewPlayer::install(quint64 generation, const QUrl& original, const QUrl& cleaned,
                            const std::filesystem::path& previewFile) {
    --m_pending;
    if (generation != m_generation) {
        // Overtaken by a newer result or a clear: its items would play a stale or deleted file.
        if (!previewFile.empty())
            temp_files::removeQuietly(previewFile);
        emit loadFinished(false);
        return;
    }
    m_player.pause();
    // A swap still waiting for its media would otherwise apply its old position to the new item.
    m_seekAfterLoad = -1;
    m_playAfterLoad = false;
    const std::filesystem::path old = m_previewFile;
    m_original = original;
    m_cleaned = cleaned;
    m_previewFile = previewFile;
    // A new result starts on the cleaned side. The flag is set directly because setShowCleaned()
    // would also swap sources and schedule a seek.
    if (!m_showCleaned) {
        m_showCleaned = true;
        emit showCleanedChanged();
    }
    m_player.setSource(m_cleaned);
    // Deleted only after the player has moved to the new source, so the file is not removed while
    // it is still the one being played.
    if (!old.empty() && old != m_previewFile)
        temp_files::removeQuietly(old);
    emit itemsChanged();
    emit loadFinished(true);
}

void PreviewPlayer::clear() {
    // Makes running loads stale: their install() will delete the composed file and report
    // loadFinished(false).
    ++m_generation;
    m_player.stop();
    m_player.setSource(QUrl());
    m_seekAfterLoad = -1;
    m_playAfterLoad = false;
    // Read before the items are emptied, so itemsChanged() is emitted only when there was
    // something to clear.
    const bool had = hasItems();
    m_original.clear();
    m_cleaned.clear();
    removePreviewFile();
    if (had)
        emit itemsChanged();
}

void PreviewPlayer::removePreviewFile() {
    if (m_previewFile.empty())
        return;
    temp_files::removeQuietly(m_previewFile);
    m_previewFile.clear();
}

void PreviewPlayer::play() {
    if (!m_player.source().isEmpty())
        m_player.play();
}

void PreviewPlayer::pause() { m_player.pause(); }

void PreviewPlayer::togglePlay() {
    if (playing())
        pause();
    else
        play();
}

// Negative positions become 0; there is no upper limit here, so the player handles a position past
// the end.
void PreviewPlayer::seek(qint64 positionMs) { m_player.setPosition(std::max<qint64>(0, positionMs)); }

int PreviewPlayer::removeLeftovers(const std::filesystem::path& folder) {
    // The whole name must match: the prefix, a UUID in upper-case hex and an optional extension of
    // 1 to 8 letters or digits. A file that merely shares the prefix is left alone.
    static const QRegularExpression name(QStringLiteral(
        "^calmora-preview-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
        "(\\.[A-Za-z0-9]{1,8})?$"));
    int removed = 0;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop and a result of 0
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!name.match(QString::fromStdString(entry.path().filename().string())).hasMatch())
            continue;
        struct stat info {};
        // lstat() does not follow links, so a symbolic link with a matching name is skipped, as
        // are directories and files that belong to other users of a shared temporary folder.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::getuid())
            continue;
        std::error_code removeError;
        // remove() returns false when the file has vanished in the meantime, so only files deleted
        // here are counted.
        if (std::filesystem::remove(entry.path(), removeError))
            ++removed;
    }
    return removed;
}

int PreviewPlayer::removeLeftovers() {
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    return error ? 0 : removeLeftovers(folder);
}

} // namespace calmora
