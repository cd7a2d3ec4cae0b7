// File cleaning: rendering a chosen audio or video file into a cleaned sound file, and exporting
// that cleaned file as WAV, M4A or, for a video, the video with its sound replaced.
//
// Everything here is a static operation of FileCleaner: no state is kept between calls and no
// model state is touched. The caller (the file cleaner model) runs them on a background thread,
// hands in a CancelFlag and a progress callback, and publishes the outcome on its own thread.
//
// Failures are thrown: CleanError (a sentence for the user), CancelledError (the run's flag was
// set), media::MediaError of kind platform and std::filesystem::filesystem_error (the platform's
// own description, to be shown after a prefix of the caller's).
#pragma once

#include "cleaner/cancel_flag.h"
#include "cleaner/clean_error.h"
#include "cleaner/dsp_api.h"
#include "platform/media/video_composition.h"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace calmora {

class FileCleaner {
public:
    static constexpr int kSampleRate = 48000;
    // Hop and delay when no denoiser runs: samples pass without delay.
    static constexpr std::size_t kPlainHop = 480;
    // The voice chain and the file writes work on blocks of at least this many samples (1 s).
    static constexpr std::size_t kChunkSamples = 48000;

    // The file being cleaned; compared field by field.
    struct Source {
        std::filesystem::path url; // the chosen file
        std::string name;          // its last path component, shown on the page
        bool isVideo = false;      // the file has at least one video track
        double duration = 0.0;     // seconds; 0 when not a finite number

        bool operator==(const Source&) const = default;
    };

    enum class ExportFormat { video, m4a, wav };
    static constexpr std::array<ExportFormat, 3> kAllExportFormats = {
        ExportFormat::video, ExportFormat::m4a, ExportFormat::wav};
    static std::string_view rawValue(ExportFormat format);
    static std::optional<ExportFormat> exportFormat(std::string_view rawValue);

    using Progress = std::function<void(double)>;

    // Noise-removal strength s (clamped to 0..1) to the denoiser's attenuation limit in dB:
    // 6 x (100/6)^s, computed in double precision (6 dB at 0, 100 dB at 1).
    static float attenuationForStrength(double strength);

    // A new name for a cleaned result: the system's temporary folder + "calmora-clean-" + UUID
    // + ".caf". Nothing is created.
    static std::filesystem::path temporaryCleanedPath();

    // [background thread] Decodes the source's sound (every audio track, mixed to mono 48 kHz
    // float), runs it hop by hop through a new denoiser created with attenuationDb when one is
    // given, drops the denoiser's delay so that the result has exactly as many samples as the
    // decoded sound and starts at the same instant, shapes it with a new voice chain set to voice,
    // and writes it as 32-bit float CAF to destination, which must not exist yet: it is created
    // readable and writable by the owner only. progress receives values in 0..0.99 as decoding
    // advances (never decreasing) and 1.0 once at the end; it runs on the calling thread.
    // cancel is checked before each decoded block and once after decoding: a set flag throws
    // CancelledError. On any failure or cancellation the partial destination is removed.
    static void render(const Source& source, const std::filesystem::path& destination,
                       std::optional<float> attenuationDb, const CalmoraVoiceParams& voice,
                       const CancelFlag& cancel, const Progress& progress);
    // The same with the given denoiser and voice-chain functions.
    static void render(const Source& source, const std::filesystem::path& destination,
                       std::optional<float> attenuationDb, const CalmoraVoiceParams& voice,
                       const CancelFlag& cancel, const Progress& progress, const DspApi& dsp);

    // [background thread] Writes the cleaned file as format at destination: wav and m4a convert
    // it; video replaces the source video's sound with it (through a temporary M4A in the
    // system's temporary folder, always deleted). A destination that is the source or the cleaned
    // file is refused with CleanError::kExportOntoSource before anything is touched. The result
    // is written to a new file beside the destination and renamed onto it only when complete,
    // so a failed export leaves whatever was at the destination unchanged. Callers must not
    // delete the destination beforehand: that would undo both protections.
    static void write(ExportFormat format, const Source& source,
                      const std::filesystem::path& cleaned,
                      const std::filesystem::path& destination);

    // [background thread] The cleaned file as 24-bit integer PCM, mono, 48 kHz WAV. Refuses a
    // destination that is the cleaned file; writes through a staged file as write() does.
    static void convertToWAV(const std::filesystem::path& cleaned,
                             const std::filesystem::path& destination);

    // [background thread] The cleaned file as AAC in an M4A file. As convertToWAV for safety.
    static void exportM4A(const std::filesystem::path& cleaned,
                          const std::filesystem::path& destination);

    // [any thread] The video file's video tracks with the sound file's first audio track,
    // starting at zero and cut at the video's end (see media::composeVideoWithAudio).
    static media::Composition videoWithAudio(const std::filesystem::path& video,
                                             const std::filesystem::path& audio);
};

} // namespace calmora
