// Fuzzing harness: the decoder of the user's stored voice presets (VoicePreset::decodeList, the
// setting "composerCustomPresets").
//
// Input: the JSON text. Every preset that decodes is shown (display name, summary, chain values);
// the decoded list, when it can be encoded, must decode again to itself without a drop. Crashes,
// sanitizer reports, leaks and a broken round trip are findings.
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

#include "app/voice_preset.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using calmora::VoicePreset;
    bool dropped = false;
    const QList<VoicePreset> presets = VoicePreset::decodeList(
        QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
        &dropped);
    for (const VoicePreset& preset : presets) {
        (void)preset.displayName();
        (void)preset.summary();
        (void)preset.voiceParams(true);
        (void)qHash(preset);
    }
    const auto encoded = VoicePreset::encodeList(presets);
    if (!encoded) return 0;
    bool droppedAgain = true;
    const QList<VoicePreset> back = VoicePreset::decodeList(*encoded, &droppedAgain);
    calmora::fuzz::check(!droppedAgain, "encoded presets decode without a drop");
    calmora::fuzz::check(back == presets, "encoded presets decode to the same presets");
    return 0;
}
