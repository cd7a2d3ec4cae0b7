// The clean page's before/after player: one QMediaPlayer that plays either the source file or
// the cleaned result (for a video, the source's picture with the cleaned sound, composed into a
// private temporary file) and switches sides without losing the position.
#pragma once

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>

class QMediaDevices;

namespace calmora {

// [main] QML type `PreviewPlayer`.
class PreviewPlayer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool showCleaned READ showCleaned WRITE setShowCleaned NOTIFY showCleanedChanged)
    Q_PROPERTY(bool hasItems READ hasItems NOTIFY itemsChanged)
    Q_PROPERTY(QUrl source READ source NOTIFY sourceChanged)
    Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)
    Q_PROPERTY(qint64 position READ position NOTIFY positionChanged)
    Q_PROPERTY(qint64 duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(bool hasAudioOutput READ hasAudioOutput NOTIFY hasAudioOutputChanged)
    Q_PROPERTY(QObject* videoOutput READ videoOutput WRITE setVideoOutput NOTIFY videoOutputChanged)

public:
    // Composes a video's picture with the cleaned sound into `destination` [worker thread];
    // throws on failure. Tests replace it.
    using Composer = std::function<void(const std::filesystem::path& video,
                                        const std::filesystem::path& audio,
                                        const std::filesystem::path& destination)>;

    explicit PreviewPlayer(QObject* parent = nullptr);
    ~PreviewPlayer() override;

    bool showCleaned() const { return m_showCleaned; }
    // Switches sides (swapItems) when the value changes.
    void setShowCleaned(bool cleaned);
    bool hasItems() const { return !m_original.isEmpty(); }
    QUrl source() const { return m_player.source(); }
    QUrl originalItem() const { return m_original; }
    QUrl cleanedItem() const { return m_cleaned; }
    bool playing() const { return m_player.playbackState() == QMediaPlayer::PlayingState; }
    qint64 position() const { return m_player.position(); }
    qint64 duration() const { return m_player.duration(); }
    bool hasAudioOutput() const { return m_audio != nullptr; }
    QObject* videoOutput() const { return m_videoOutput; }
    void setVideoOutput(QObject* output);
    // The composed preview file of the current video result; empty without one.
    std::filesystem::path previewFile() const { return m_previewFile; }

    // Opens a new result: the source and the cleaned file (for a video source, composed with the
    // source's picture off the main thread; the cleaned sound alone when that fails). Installed
    // paused on "After". A load that a later load() or clear() overtook is discarded.
    Q_INVOKABLE void load(const QUrl& source, bool isVideo, const QUrl& cleaned);
    // Stops, empties the player and deletes the preview file.
    Q_INVOKABLE void clear();
    Q_INVOKABLE void play();
    Q_INVOKABLE void pause();
    Q_INVOKABLE void togglePlay();
    Q_INVOKABLE void seek(qint64 positionMs);

    void setComposer(Composer composer) { m_composer = std::move(composer); }
    // Loads started and not yet installed or discarded. For tests.
    int pendingLoads() const { return m_pending; }

    // Removes preview files a crashed run left in `folder` (the system's temporary folder by
    // default): the current user's regular files "calmora-preview-<UUID>.<ext>".
    static int removeLeftovers(const std::filesystem::path& folder);
    static int removeLeftovers();

signals:
    void showCleanedChanged();
    void itemsChanged();
    void sourceChanged();
    void playingChanged();
    void positionChanged();
    void durationChanged();
    void hasAudioOutputChanged();
    void videoOutputChanged();
    // A load finished and was installed (or discarded as stale). For tests.
    void loadFinished(bool installed);

private:
    void install(quint64 generation, const QUrl& original, const QUrl& cleaned,
                 const std::filesystem::path& previewFile);
    void swapItems();
    void followAudioOutputs();
    void removePreviewFile();

    QMediaPlayer m_player;
    QAudioOutput* m_audio = nullptr;
    QMediaDevices* m_devices = nullptr;
    QPointer<QObject> m_videoOutput;
    bool m_showCleaned = true;
    QUrl m_original;
    QUrl m_cleaned;
    std::filesystem::path m_previewFile;
    quint64 m_generation = 0;
    int m_pending = 0;
    // A seek waiting for the new source to load, and whether to play after it.
    qint64 m_seekAfterLoad = -1;
    bool m_playAfterLoad = false;
    Composer m_composer;
    // The compositions; waited for by the destructor.
    QThreadPool m_pool;
    // Composed files whose installation has not run: deleted by the destructor.
    QMutex m_mutex;
    std::set<std::filesystem::path> m_unclaimed;
};

} // namespace calmora
