/*
 * Keeps the user's voice presets and the active preset's id in memory and mirrors them to
 * QSettings. The constructor loads both; a later edit of the list changes it in memory, emits the
 * signals, then writes the whole list back through save(). Stored text that did not decode fully
 * is held in memory until a save succeeds in encoding, which moves it to a key of its own.
 */
#include "app/composer_store.h"

#include <QSet>
#include <QSettings>
#include <QUuid>

namespace calmora {
namespace {

const QString kCustomKey = QStringLiteral("composerCustomPresets");
const QString kUnreadableKey = QStringLiteral("composerCustomPresetsUnreadable");
const QString kActiveKey = QStringLiteral("composerActivePreset");
const QString kNatural = QStringLiteral("natural");

} // namespace

ComposerStore::ComposerStore(QObject* parent) : QObject(parent) {
    QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));

    const QVariant stored = settings.value(kCustomKey);
    if (stored.isValid()) {
        // Written as text; bytes from an older writer are read as UTF-8 text too.
        const bool isText =
            stored.typeId() == QMetaType::QString || stored.typeId() == QMetaType::QByteArray;
        const QString text = isText ? stored.toString() : QString();
        // A value of another type counts as dropped from the start. QSettings can return text with
        // commas as a string list, so joining the parts "a" and "b" gives "a,b" again.
        bool dropped = !isText;
        if (isText && !text.trimmed().isEmpty())
            m_custom = VoicePreset::decodeList(text.toUtf8(), &dropped);
        // What does not decode is not thrown away: the next save would otherwise erase every
        // preset the user made.
        if (dropped) m_unreadableText = isText ? text : stored.toStringList().join(u',');
    }

    m_activeID = settings.value(kActiveKey).toString();
    if (!settings.contains(kActiveKey)) m_activeID = kNatural;
    // Runs after the custom list is loaded, because preset() searches it too. A stored id that
    // matches no preset is replaced by "natural" in the settings as well.
    if (!preset(m_activeID)) {
        m_activeID = kNatural;
        settings.setValue(kActiveKey, kNatural);
    }
}

void ComposerStore::setActiveID(const QString& id) {
    if (id == m_activeID) return;
    m_activeID = id;
    QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
    settings.setValue(kActiveKey, id);
    emit activeIDChanged();
    emit changed();
}

// Built-in presets are searched first, so they win over a custom one with the same id. The result
// is a copy; changes to it reach the store only through update().
std::optional<VoicePreset> ComposerStore::preset(const QString& id) const {
    for (const VoicePreset& p : VoicePreset::builtIns()) {
        if (p.id == id) return p;
    }
    for (const VoicePreset& p : m_custom) {
        if (p.id == id) return p;
    }
    return std::nullopt;
}

VoicePreset ComposerStore::presetOrEmpty(const QString& id) const {
    return preset(id).value_or(VoicePreset{});
}

VoicePreset ComposerStore::createCustom() {
    VoicePreset none;
    none.id = kNatural; // "My preset", all values 0
    return createCustom(none);
}

VoicePreset ComposerStore::createCustom(const VoicePreset& source) {
    VoicePreset preset = source;
    preset.id = QStringLiteral("custom-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Copying "Evening" gives "Evening copy", and a second copy becomes "Evening copy 2" through
    // uniqueName().
    const QString base =
        source.id == kNatural ? QStringLiteral("My preset") : source.name + QStringLiteral(" copy");
    preset.name = uniqueName(base);
    preset.builtIn = false;
    m_custom.append(preset);
    emit customChanged();
    emit changed();
    save();
    return preset;
}

void ComposerStore::update(const VoicePreset& preset) {
    if (preset.builtIn) return;
    auto it = std::find_if(m_custom.begin(), m_custom.end(),
                           [&](const VoicePreset& p) { return p.id == preset.id; });
    // An unknown id or an identical preset ends here, with no signal and no write.
    if (it == m_custom.end() || *it == preset) return;
    *it = preset;
    emit customChanged();
    emit changed();
    save();
    if (preset.id == m_activeID) emit changed(); // observers re-apply the active preset
}

void ComposerStore::deletePreset(const QString& id) {
    if (m_custom.removeIf([&](const VoicePreset& p) { return p.id == id; }) == 0) return;
    emit customChanged();
    emit changed();
    // The preset is already out of the list here, so observers of this switch can no longer find
    // it.
    if (m_activeID == id) setActiveID(kNatural);
    save();
}

void ComposerStore::save() {
    const auto encoded = VoicePreset::encodeList(m_custom);
    // A failed encoding leaves the settings untouched and keeps the unreadable text for a later
    // save.
    if (!encoded) return;
    QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
    // Must come before kCustomKey is overwritten, since that key still holds the only stored copy.
    // The reset makes this happen once per load.
    if (m_unreadableText) {
        settings.setValue(kUnreadableKey, *m_unreadableText);
        m_unreadableText.reset();
    }
    settings.setValue(kCustomKey, QString::fromUtf8(*encoded));
}

QString ComposerStore::uniqueName(const QString& base) const {
    QSet<QString> taken;
    for (const VoicePreset& p : VoicePreset::builtIns())
        taken.insert(p.displayName());
    for (const VoicePreset& p : m_custom)
        taken.insert(p.displayName());
    // Compared as shown: "  Evening   copy" and "Evening   copy" are the same name on screen.
    const auto shown = [](const QString& name) {
        VoicePreset probe;
        probe.name = name;
        return probe.displayName();
    };
    if (!taken.contains(shown(base))) return base;
    // Numbering starts at 2 because the bare name counts as the first: with "My preset" and "My
    // preset 2" taken, the result is "My preset 3".
    for (int n = 2;; ++n) {
        const QString candidate = base + u' ' + QString::number(n);
        if (!taken.contains(shown(candidate))) return candidate;
    }
}

} // namespace calmora
