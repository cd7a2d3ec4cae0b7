/*
 * Holds the built-in voice presets and turns lists of presets into JSON and back. Encoding and
 * decoding both walk one table of member pointers beside one table of key names, so a value is
 * written and read under the same key. Encoding gives up on the whole list at the first value that
 * JSON cannot hold, while decoding skips a bad element and keeps the rest. The remaining methods
 * derive display texts, chain parameters and a hash from a preset without changing it.
 */
#include "app/voice_preset.h"

#include "app/json_text.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <array>

namespace calmora {
namespace {

// The seven doubles are positional, so the compiler cannot notice two swapped arguments; they go
// in the order of valueFields().
VoicePreset makeBuiltIn(const char* id, const char* name, double bass, double warmth,
                        double clarity, double air, double deess, double leveler, double loudness) {
    VoicePreset p;
    p.id = QString::fromLatin1(id);
    p.name = QString::fromLatin1(name);
    p.builtIn = true;
    p.bass = bass;
    p.warmth = warmth;
    p.clarity = clarity;
    p.air = air;
    p.deess = deess;
    p.leveler = leveler;
    p.loudness = loudness;
    return p;
}

// The seven values in coding order.
std::array<double VoicePreset::*, 7> valueFields() {
    return {&VoicePreset::bass,  &VoicePreset::warmth,  &VoicePreset::clarity, &VoicePreset::air,
            &VoicePreset::deess, &VoicePreset::leveler, &VoicePreset::loudness};
}

// Entry i names the member at entry i of valueFields(). Reordering one table alone would still
// round-trip here, but lists saved earlier would load with their values exchanged.
constexpr std::array<const char*, 7> kValueKeys{"bass",  "warmth",  "clarity", "air",
                                                "deess", "leveler", "loudness"};

// All or nothing: a missing key yields an undefined QJsonValue, which fails the type check like a
// wrong type does. Extra keys are ignored, and numbers are taken without a range check.
std::optional<VoicePreset> decodePreset(const QJsonValue& element) {
    if (!element.isObject()) return std::nullopt;
    const QJsonObject object = element.toObject();
    const QJsonValue id = object.value(u"id");
    const QJsonValue name = object.value(u"name");
    const QJsonValue builtIn = object.value(u"builtIn");
    if (!id.isString() || !name.isString() || !builtIn.isBool()) return std::nullopt;
    VoicePreset preset;
    preset.id = id.toString();
    preset.name = name.toString();
    preset.builtIn = builtIn.toBool();
    const auto fields = valueFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const QJsonValue value = object.value(QLatin1StringView(kValueKeys[i]));
        // isDouble() is true for whole numbers too, so a plain 0 is accepted.
        if (!value.isDouble()) return std::nullopt;
        preset.*fields[i] = value.toDouble();
    }
    return preset;
}

} // namespace

QString VoicePreset::displayName() const {
    const QString trimmed = name.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("Untitled preset") : trimmed;
}

QString VoicePreset::summary() const {
    static const std::array<std::pair<const char*, const char*>, 7> kSummaries{{
        {"natural", "Your voice as it is, just without the noise"},
        {"studio", "Polished and balanced, like a studio mic"},
        {"podcast", "Full, even and present, like a podcast mic"},
        {"warm", "Rich and relaxed, softer highs"},
        {"clear", "Crisp and easy to understand"},
        {"broadcast", "Radio-host punch, loud and consistent"},
        {"deep", "More low end for a bigger voice"},
    }};
    // Matches on id alone; neither builtIn nor the name plays a part.
    for (const auto& [key, text] : kSummaries) {
        if (id == QLatin1StringView(key)) return QString::fromLatin1(text);
    }
    return QStringLiteral("Custom preset");
}

// Filled by position, so the order here has to follow the members of CalmoraVoiceParams. The casts
// are needed because brace initialisation rejects narrowing from double to float.
CalmoraVoiceParams VoicePreset::voiceParams(bool enabled) const {
    return {enabled,
            static_cast<float>(bass),
            static_cast<float>(warmth),
            static_cast<float>(clarity),
            static_cast<float>(air),
            static_cast<float>(deess),
            static_cast<float>(leveler),
            static_cast<float>(loudness)};
}

const QList<VoicePreset>& VoicePreset::builtIns() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<VoicePreset> presets{
        makeBuiltIn("natural", "Natural", 0, 0, 0, 0, 0, 0, 0),
        makeBuiltIn("studio", "Studio", 0.2, 0.1, 0.35, 0.35, 0.55, 0.7, 0.55),
        makeBuiltIn("podcast", "Podcast", 0.3, 0.3, 0.4, 0.2, 0.5, 0.6, 0.5),
        makeBuiltIn("warm", "Warm", 0.45, 0.5, 0.1, -0.1, 0.3, 0.4, 0.3),
        makeBuiltIn("clear", "Clear", -0.2, -0.3, 0.6, 0.45, 0.5, 0.4, 0.3),
        makeBuiltIn("broadcast", "Broadcast", 0.5, 0.2, 0.55, 0.3, 0.6, 0.85, 0.7),
        makeBuiltIn("deep", "Deep", 0.7, 0.4, -0.1, -0.2, 0.2, 0.5, 0.4),
    };
    return presets;
}

// The text is put together by hand because QJsonObject would sort the keys. An empty list gives
// "[]".
std::optional<QByteArray> VoicePreset::encodeList(const QList<VoicePreset>& presets) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < presets.size(); ++i) {
        const VoicePreset& p = presets[i];
        if (i > 0) out += ',';
        out += "{\"id\":";
        json_text::appendString(out, p.id);
        out += ",\"name\":";
        json_text::appendString(out, p.name);
        out += ",\"builtIn\":";
        out += p.builtIn ? "true" : "false";
        const auto fields = valueFields();
        for (std::size_t k = 0; k < fields.size(); ++k) {
            out += ",\"";
            out += kValueKeys[k];
            out += "\":";
            // One value that is not finite discards the text built so far, so a caller never
            // receives a partial list.
            if (!json_text::appendNumber(out, p.*fields[k])) return std::nullopt;
        }
        out += '}';
    }
    out += ']';
    return out;
}

// For an array holding a valid preset, the number 5 and another valid preset, this returns two
// presets and sets dropped to true. Empty input is a parse error and counts as dropped, whereas
// "[]" gives an empty list with dropped false.
QList<VoicePreset> VoicePreset::decodeList(QByteArrayView json, bool* dropped) {
    bool anyDropped = false;
    QList<VoicePreset> presets;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        anyDropped = true;
    } else {
        for (const QJsonValue& element : document.array()) {
            if (auto preset = decodePreset(element)) {
                presets.append(std::move(*preset));
            } else {
                anyDropped = true;
            }
        }
    }
    // Written on success as well, so the caller need not initialise its flag.
    if (dropped != nullptr) *dropped = anyDropped;
    return presets;
}

// Covers the fields that operator== compares. Equal presets must hash alike, so a field left out
// of the comparison must not be added here.
size_t qHash(const VoicePreset& p, size_t seed) noexcept {
    return qHashMulti(seed, p.id, p.name, p.builtIn, p.bass, p.warmth, p.clarity, p.air, p.deess,
                      p.leveler, p.loudness);
}

} // namespace calmora
