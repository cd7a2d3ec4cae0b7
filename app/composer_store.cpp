#include "app/composer_store.h"

namespace calmora {

ComposerStore::ComposerStore(QObject* parent) : QObject(parent), m_activeID(QStringLiteral("natural")) {}

void ComposerStore::setActiveID(const QString& id) {
    if (id == m_activeID)
        return;
    m_activeID = id;
    emit activeIDChanged();
    emit changed();
}

std::optional<VoicePreset> ComposerStore::preset(const QString&) const { return std::nullopt; }

VoicePreset ComposerStore::presetOrEmpty(const QString& id) const {
    return preset(id).value_or(VoicePreset{});
}

VoicePreset ComposerStore::createCustom() { return {}; }

VoicePreset ComposerStore::createCustom(const VoicePreset&) { return {}; }

void ComposerStore::update(const VoicePreset&) {}

void ComposerStore::deletePreset(const QString&) {}

void ComposerStore::save() {}

QString ComposerStore::uniqueName(const QString& base) const { return base; }

} // namespace calmora
