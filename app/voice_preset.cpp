#include "app/voice_preset.h"

namespace calmora {

QString VoicePreset::displayName() const { return name; }
QString VoicePreset::summary() const { return {}; }
CalmoraVoiceParams VoicePreset::voiceParams(bool enabled) const {
    return {enabled, float(bass), float(warmth), float(clarity), float(air), float(deess),
            float(leveler), float(loudness)};
}
const QList<VoicePreset>& VoicePreset::builtIns() {
    static const QList<VoicePreset> presets;
    return presets;
}
std::optional<QByteArray> VoicePreset::encodeList(const QList<VoicePreset>&) { return std::nullopt; }
QList<VoicePreset> VoicePreset::decodeList(QByteArrayView, bool*) { return {}; }
size_t qHash(const VoicePreset&, size_t seed) noexcept { return seed; }

} // namespace calmora
