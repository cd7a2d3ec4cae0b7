// The user's voice presets and the active preset's id, kept in the user settings
// ("composerCustomPresets": the JSON array as text; "composerActivePreset": the id).
//
// One instance, owned by the application model. Main thread only.
#pragma once

#include "app/voice_preset.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace calmora {

class ComposerStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<calmora::VoicePreset> custom READ custom NOTIFY customChanged)
    Q_PROPERTY(QString activeID READ activeID WRITE setActiveID NOTIFY activeIDChanged)

public:
    // Loads both settings. Custom presets that do not decode are dropped from the list but not
    // lost: before the list is next written, the stored text is copied once to
    // "composerCustomPresetsUnreadable". An active id that names no preset becomes "natural"
    // (and is stored).
    explicit ComposerStore(QObject* parent = nullptr);

    // The user's presets in creation order.
    const QList<VoicePreset>& custom() const { return m_custom; }

    QString activeID() const { return m_activeID; }
    // Stored under "composerActivePreset" when it differs from the current id; any id is taken.
    void setActiveID(const QString& id);

    // The built-in preset with this id, else the first custom one, else nullopt.
    std::optional<VoicePreset> preset(const QString& id) const;
    // For QML: the preset, or an empty one (id "") when there is none.
    Q_INVOKABLE calmora::VoicePreset presetOrEmpty(const QString& id) const;

    // Appends a new preset named "My preset" (or "<source name> copy" from a source that is not
    // "natural"), made unique against every preset's display name with " 2", " 3", ...; the values
    // are the source's (all 0 without one). Saves; the active id stays.
    Q_INVOKABLE calmora::VoicePreset createCustom();
    Q_INVOKABLE calmora::VoicePreset createCustom(const calmora::VoicePreset& source);

    // Replaces the custom preset with the same id and saves. Built-in presets, unknown ids and
    // unchanged presets are ignored (no save, no signal). When it is the active preset, changed()
    // is emitted once more so that observers re-apply it.
    Q_INVOKABLE void update(const calmora::VoicePreset& preset);

    // Removes every custom preset with this id and saves; when it was active, "natural" becomes
    // active. An id that no custom preset has changes nothing.
    Q_INVOKABLE void deletePreset(const QString& id);

    // `base` when no preset shows that display name yet, else the first free of "base 2",
    // "base 3", ... (compared as displayed, so padding does not make a name look new).
    QString uniqueName(const QString& base) const;

signals:
    void customChanged();
    void activeIDChanged();
    // After every published change (custom or activeID), and once more after an update of the
    // active preset.
    void changed();

private:
    void save();

    QList<VoicePreset> m_custom;
    QString m_activeID;
    std::optional<QString> m_unreadableText; // the stored text to keep aside before the next save
};

} // namespace calmora
