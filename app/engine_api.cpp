/*
 * Fills one constant table with the engine's C functions and hands out a reference that stays
 * valid for the whole run.
 */
#include "app/engine_api.h"

namespace calmora {

const EngineApi& calmoraEngineApi() noexcept {
    // The values are matched to the fields by position: swapping two of one type, such as the two
    // level functions, would still compile.
    static constexpr EngineApi kApi{
        calmora_engine_create,
        calmora_engine_destroy,
        calmora_engine_start,
        calmora_engine_stop,
        calmora_engine_set_denoise,
        calmora_engine_set_attenuation_db,
        calmora_engine_set_voice,
        calmora_engine_input_level_db,
        calmora_engine_output_level_db,
        calmora_engine_input_callbacks,
        calmora_engine_latency_ms,
        calmora_default_input_device,
        calmora_device_for_uid,
        calmora_device_is_running_somewhere,
        calmora_set_default_input_device,
        calmora_watch_start,
        calmora_watch_refresh,
    };
    return kApi;
}

} // namespace calmora
