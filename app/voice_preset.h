// A named set of the seven voice values that drive the voice-effects chain: the seven built-in
// presets and the user's own ("custom-" followed by a UUID).
#pragma once

#include "dsp/cfx.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace calmora {

class VoicePreset {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(bool builtIn MEMBER builtIn)
    Q_PROPERTY(double bass MEMBER bass)
    Q_PROPERTY(double warmth MEMBER warmth)
    Q_PROPERTY(double clarity MEMBER clarity)
    Q_PROPERTY(double air MEMBER air)
    Q_PROPERTY(double deess MEMBER deess)
    Q_PROPERTY(double leveler MEMBER leveler)
    Q_PROPERTY(double loudness MEMBER loudness)
    Q_PROPERTY(QString displayName READ displayName)
    Q_PROPERTY(QString summary READ summary)

public:
    QString id;   // a built-in word, or "custom-<uuid>"
    QString name; // as the user typed it: may be empty or padded
    bool builtIn = false;
    double bass = 0.0, warmth = 0.0, clarity = 0.0, air = 0.0; // -1..1 (clamped by the chain)
    double deess = 0.0, leveler = 0.0, loudness = 0.0;         // 0..1

    // All ten fields; the values compared numerically.
    friend bool operator==(const VoicePreset&, const VoicePreset&) = default;

    // `name` without surrounding white space, or "Untitled preset" when nothing is left.
    QString displayName() const;
    // One line by id ("Custom preset" for any id that is not built in).
    QString summary() const;

    // The values for the voice chain, with `enabled` as given.
    CalmoraVoiceParams voiceParams(bool enabled) const;

    // "natural", "studio", "podcast", "warm", "clear", "broadcast", "deep", in this order.
    static const QList<VoicePreset>& builtIns();

    // A JSON array of presets, each object with the keys "id", "name", "builtIn", "bass",
    // "warmth", "clarity", "air", "deess", "leveler", "loudness" in this order; nullopt when a
    // value is not finite (JSON cannot hold it).
    static std::optional<QByteArray> encodeList(const QList<VoicePreset>& presets);

    // Decodes a JSON array of presets element by element. `dropped` is set when the text is not
    // a JSON array or some element lacks a key or has a value of the wrong type; the elements
    // that decode are returned in their order either way.
    static QList<VoicePreset> decodeList(QByteArrayView json, bool* dropped = nullptr);
};

size_t qHash(const VoicePreset& preset, size_t seed = 0) noexcept;

} // namespace calmora
