// Sources of the cleaner's tests: a file as the cleaner's caller would describe it.
#pragma once

#include "cleaner/file_cleaner.h"
#include "platform/media/media_fixtures.h"
#include "platform/media/media_info.h"

#include <filesystem>
#include <vector>

namespace calmora::testing {

// The source as the caller describes an existing file after inspecting it.
inline FileCleaner::Source sourceFor(const std::filesystem::path& file) {
    const media::MediaInfo info = media::inspect(file);
    return {file, file.filename().string(), info.hasVideo, info.durationSeconds};
}

// Writes samples as a 48 kHz mono float WAV file and describes it as a source.
inline FileCleaner::Source wavSource(const std::filesystem::path& file,
                                     const std::vector<float>& samples) {
    writeFloatWav(file, samples);
    return {file, file.filename().string(), false, static_cast<double>(samples.size()) / 48000.0};
}

} // namespace calmora::testing
