// Fuzzing harness: the model configuration, "config.ini" of the model archive.
//
// Input: the file's bytes. They are checked as UTF-8 and parsed as the archive reader does, then
// read as the model builder reads them (sections, the three network shapes, the signal values,
// the model type). A missing section or key is a fatal failure by design and ends the input;
// anything else that escapes, and every sanitizer report, is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "denoiser/df_config.h"
#include "denoiser/df_error.h"
#include "denoiser/df_params.h"
#include "denoiser/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace calmora::df;
    const std::span<const std::uint8_t> bytes(data, size);
    if (!isValidUtf8(bytes)) return 0;
    auto document = IniDocument::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document) return 0;
    try {
        auto config = readDfConfig(document.value());
        if (config) {
            // Derived values must be consistent with what they were derived from.
            const DfConfig& c = config.value();
            if (c.n_freqs != c.fft_size / 2 + 1) __builtin_trap();
        }
    } catch (const FatalError&) {
        // Missing sections and keys, and time constants that give no usable norm factor.
    }
    return 0;
}
