/*
 * Binds the cleaner's DSP function table to the real cdsp_ and cfx_ functions and supplies the
 * render overload that passes this table on.
 */
#include "cleaner/dsp_api.h"
#include "cleaner/file_cleaner.h"

namespace calmora {

DspApi realDspApi() {
    // Entries are matched by position, so their order must follow the structs' declarations.
    return DspApi{
        DenoiserApi{cdsp_create, cdsp_destroy, cdsp_frame_length, cdsp_latency_samples,
                    cdsp_process_frame},
        VoiceFxApi{cfx_create, cfx_destroy, cfx_set_params, cfx_process, cfx_reset},
    };
}

void FileCleaner::render(const Source& source, const std::filesystem::path& destination,
                         std::optional<float> attenuationDb, const CalmoraVoiceParams& voice,
                         const CancelFlag& cancel, const Progress& progress) {
    render(source, destination, attenuationDb, voice, cancel, progress, realDspApi());
}

} // namespace calmora
