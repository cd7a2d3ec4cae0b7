// Reading the suppressor's configuration from the archive's "config.ini".
//
// Keys (section; integers are unsigned 64-bit decimal, floats 32-bit decimal):
//   "df":      nb_erb, nb_df, sr, hop_size, fft_size, min_nb_erb_freqs, df_order*, df_lookahead*,
//              norm_alpha (optional float) or norm_tau (float)
//   "kestrin": conv_ch, conv_lookahead, and df_order / df_lookahead when "df" lacks them (*)
//   "train":   model, which must be exactly "kestrin3"
//
// Failure rules:
//  * a missing section or required key is a fatal failure (`FatalError`);
//  * a value that does not parse is an error whose message is the number parser's own;
//  * model "kestrin2" is the error "Kestrin2 models are deprecated. Please use version v0.3.1 for
//    these models."; any other value but "kestrin3" is "Unsupported model type <value>".
//
// The model builder reads in this order, which decides which failure wins when several exist:
//   DfConfigReader reader(params.config);       // fatal: "kestrin" or "df" missing
//   reader.encoderShape();                      // then prepare the encoder
//   reader.erbDecoderShape();                   // then prepare the ERB decoder
//   reader.dfDecoderShape();                    // then prepare the DF decoder
//   reader.values();                            // the signal parameters and norm_alpha
//   ...attenuation limit and feature buffers...
//   reader.checkModelType();                    // fatal: "train" or its "model" missing
// `readDfConfig` runs the same sequence without the networks.
//
// Threads: [any thread]; not for real-time threads (allocates).
#pragma once

#include <cstdint>
#include <string_view>

#include "denoiser/df_error.h"
#include "denoiser/ini_document.h"

namespace calmora::df {

// Input sizes of the three networks.
struct EncoderShape {
    std::uint64_t nb_erb = 0;
    std::uint64_t nb_df = 0;
};
struct ErbDecoderShape {
    std::uint64_t nb_erb = 0;
    std::uint64_t conv_ch = 0;
};
struct DfDecoderShape {
    std::uint64_t nb_erb = 0;
    std::uint64_t nb_df = 0;
    std::uint64_t conv_ch = 0;
};

// The signal parameters and what is derived from them.
struct DfConfig {
    std::uint64_t sr = 0;
    std::uint64_t hop_size = 0;
    std::uint64_t fft_size = 0;
    std::uint64_t min_nb_erb_freqs = 0;
    std::uint64_t nb_erb = 0;
    std::uint64_t nb_df = 0;
    std::uint64_t df_order = 0;
    std::uint64_t conv_lookahead = 0;
    std::uint64_t df_lookahead = 0;
    float norm_alpha = 0.0f;      // from the file, else calc_norm_alpha(sr, hop_size, norm_tau)
    std::uint64_t n_freqs = 0;    // fft_size / 2 + 1
    std::uint64_t lookahead = 0;  // max(conv_lookahead, df_lookahead)
};

class DfConfigReader {
public:
    // Keeps a reference to `config`, which must outlive the reader. Fatal when the section
    // "kestrin" or "df" is missing.
    explicit DfConfigReader(const IniDocument& config);
    DfConfigReader(IniDocument&&) = delete;  // would outlive a temporary document

    Result<EncoderShape> encoderShape() const;       // nb_erb, nb_df
    Result<ErbDecoderShape> erbDecoderShape() const; // nb_erb, conv_ch
    Result<DfDecoderShape> dfDecoderShape() const;   // nb_erb, nb_df, conv_ch

    // Reads sr, hop_size, fft_size, min_nb_erb_freqs, nb_erb, nb_df, df_order, conv_lookahead,
    // df_lookahead, then norm_alpha or norm_tau, in that order; derives n_freqs and lookahead.
    Result<DfConfig> values() const;

    // Fatal when the section "train" or its key "model" is missing; an error for a model type
    // other than "kestrin3".
    Result<void> checkModelType() const;

private:
    Result<std::uint64_t> integer(const IniDocument::Section& section, std::string_view key) const;
    Result<std::uint64_t> integerWithFallback(std::string_view key) const;

    const IniDocument& m_config;
    const IniDocument::Section* m_kestrin;
    const IniDocument::Section* m_df;
};

// The whole reading sequence without the networks: sections, the three shapes, the values, the
// model type. Fatal and error rules as above.
Result<DfConfig> readDfConfig(const IniDocument& config);

// Unsigned 64-bit decimal integer: an optional leading '+', then one or more digits. Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<std::uint64_t> parseUnsigned(std::string_view text);

// 32-bit decimal floating-point number: optional sign, digits with an optional point and
// exponent, or "inf", "infinity", "nan" (any case). Out-of-range values become infinity or zero.
// Errors: "cannot parse float from empty string", "invalid float literal".
Result<float> parseFloat(std::string_view text);

// The feature smoothing factor for a time constant `tau` in seconds, in 32-bit floats:
// a = exp(-(hop_size / sr) / tau), then the first of round(a * 10^p) / 10^p for p = 3, 4, ...
// (rounding half away from zero) that is below 1. calc_norm_alpha(48000, 480, 1) = 0.99.
// Fatal when no power of ten up to 10^9 gives a factor below 1 (tau not positive and finite, a
// zero hop, or a time constant so long that the factor rounds to 1).
float calc_norm_alpha(std::uint64_t sr, std::uint64_t hop_size, float tau);

}  // namespace calmora::df
