/*
 * Connects the file cleaner to presets, statistics and the sign-in gate through callbacks. The
 * lambdas capture references, so a preset is looked up when asked for, while the active preset's
 * id is read once, here.
 */
#include "app/cleaner_services.h"

#include "app/composer_store.h"
#include "app/usage_stats.h"
#include "cleaner/dsp_api.h"

namespace calmora {

FileCleaner::Services fileCleanerServices(const ComposerStore& composer, UsageStats& stats,
                                          std::function<bool()> needsSignIn) {
    FileCleaner::Services services;
    services.needsSignIn = std::move(needsSignIn);
    services.voicePreset = [&composer](const QString& id) -> std::optional<CalmoraVoiceParams> {
        // An id that no longer exists gives nullopt, not a default voice.
        const std::optional<VoicePreset> preset = composer.preset(id);
        if (!preset) return std::nullopt;
        return preset->voiceParams(preset->id != QLatin1String("natural"));
    };
    services.activePresetID = composer.activeID();
    services.recordFile = [&stats](double seconds) { stats.recordFile(seconds); };
    services.dsp = realDspApi();
    return services;
}

} // namespace calmora
