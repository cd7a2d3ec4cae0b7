// The deep-filtering noise suppressor.
//
// `DfModel::new_` builds one from the model data (`DfParams`: three ONNX networks and their
// configuration) and the caller's settings (`RuntimeParams`): it turns the encoder, the ERB
// decoder and the DF decoder into networks that advance one spectrum frame per call with kept
// state (our engine in nn/), wires the reduction of the ERB mask over channels, reads the
// configuration, and primes the frame queues and one `DFState` per channel.
//
// `process` then enhances one hop per call: `hop_size` samples per channel in, `hop_size`
// enhanced samples per channel out, lagging the input by fft_size - hop_size + lookahead x
// hop_size samples (1,440 at 48 kHz with a 960-point transform, 480-sample hop and two hops of
// lookahead). Per hop it detects silence, analyses the hop into a spectrum frame, computes the
// features and runs the networks (`process_raw`), gates the two stages on the networks' local-SNR
// estimate, applies the ERB band gains to the frame that the networks' output belongs to, refines
// the lowest `nb_df` bins with the deep filter, optionally applies the post filter, mixes the
// noisy spectrum back in according to the attenuation limit and synthesises the output hop.
//
// Failures: construction returns an error (the engine's message for a network that does not
// parse or prepare, the number parser's for a bad configuration value, the model-type message) or
// raises a `FatalError` (missing configuration section or key, a violated assertion). A hop
// returns an error when a network run fails or an output has an unusable shape; `enhanced` is
// then left unwritten.
//
// Threads: one thread at a time. Construction is slow (parses and prepares three networks) and
// never runs on a real-time thread; `process`, `set_atten_lim` and `set_pf_beta` are [RT]: no
// allocation, lock or wait on their successful path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "denoiser/df_config.h"
#include "denoiser/df_error.h"
#include "denoiser/df_params.h"
#include "denoiser/df_state.h"
#include "denoiser/frame_queue.h"
#include "denoiser/runtime_params.h"
#include "nn/model.h"

namespace calmora::df {

// `channels` rows of `samples` floats; row c starts at data + c * stride. Each row is contiguous
// by construction.
struct SampleRows {
    const float* data = nullptr;
    std::size_t channels = 0;
    std::size_t samples = 0;
    std::size_t stride = 0;
    std::span<const float> row(std::size_t c) const noexcept {
        return {data + c * stride, samples};
    }
};
struct SampleRowsMut {
    float* data = nullptr;
    std::size_t channels = 0;
    std::size_t samples = 0;
    std::size_t stride = 0;
    std::span<float> row(std::size_t c) const noexcept { return {data + c * stride, samples}; }
};

// The networks' verdict on one hop.
struct RawOutput {
    // Band gains in 0..1: `maskRows` rows of `mask.size() / maskRows` gains. Absent when the
    // frame is clean (local SNR above the ERB stage's ceiling): the frame passes untouched.
    std::optional<std::span<const float>> mask;
    std::size_t maskRows = 0;
    // The hop's local signal-to-noise estimate in dB.
    float lsnr = 0.0f;
    // Deep-filter taps [channels, nb_df, df_order, 2]; absent when the deep filter does not run.
    std::optional<std::span<const float>> coefs;
};

class DfModel {
public:
    // Builds the suppressor; consumes both arguments. (`new` is spelled `new_`: it is a C++
    // keyword.)
    static Result<DfModel> new_(DfParams params, RuntimeParams runtime);

    DfModel(DfModel&&) noexcept;
    DfModel& operator=(DfModel&&) noexcept;
    ~DfModel();

    // (Re)fills the frame queues with zero frames, creates missing DFStates and zeroes the frame
    // and feature tensors.
    Result<void> init();

    // [RT] The attenuation limit in dB, sign ignored: >= 100 means no limit, < 0.01 means no noise
    // reduction (gain 1), otherwise the noisy signal is mixed in with gain 10^(-|db| / 20).
    void set_atten_lim(float db) noexcept;
    // [RT] Post filter strength: > 0 switches it on, 0 off; negative or NaN switches it off and
    // sets the strength to 0.
    void set_pf_beta(float beta) noexcept;

    // [RT] Enhances one hop: `noisy` and `enhanced` have `channel_count` rows of `hop_size`
    // samples (fatal otherwise). Returns the hop's local SNR in dB: -15 for a hop answered with
    // silence, 35 for a hop passed through because the limit is 0 dB (the networks skipped, the
    // input on the usual delay).
    Result<float> process(SampleRows noisy, SampleRowsMut enhanced);

    // [RT] Computes the features of the current frame and runs the networks. The spans in the
    // result point into the model and stay valid until the next call.
    Result<RawOutput> process_raw();

    std::size_t hop_size() const noexcept { return m_cfg.hop_size; }
    std::size_t fft_size() const noexcept { return m_cfg.fft_size; }
    std::size_t lookahead() const noexcept { return m_cfg.lookahead; }
    const DfConfig& config() const noexcept { return m_cfg; }
    std::size_t channel_count() const noexcept { return m_channels; }

    // Inspection, for tests and measurements.
    std::optional<float> atten_lim() const noexcept { return m_attenLim; }
    float post_filter_beta() const noexcept { return m_postFilterBeta; }
    bool post_filter_on() const noexcept { return m_postFilterOn; }
    std::uint64_t quiet_hops() const noexcept { return m_quietHops; }
    const FrameQueue& target_frames() const noexcept { return m_targetFrames; }
    const FrameQueue& noisy_frames() const noexcept { return m_noisyFrames; }
    std::size_t df_state_count() const noexcept { return m_dfStates.size(); }
    // The name of the ERB decoder's selected output: "m", "reduce_mask_max" or
    // "reduce_mask_div_ch".
    const std::string& erb_output_name() const noexcept { return m_erbOutputName; }

private:
    DfModel() = default;

    std::shared_ptr<const nn::Plan> m_encPlan, m_erbPlan, m_dfPlan;
    std::optional<nn::State> m_enc, m_erbDec, m_dfDec;
    std::string m_erbOutputName;

    DfConfig m_cfg;
    std::size_t m_channels = 0;
    std::vector<DFState> m_dfStates;

    std::vector<float> m_spec;     // [channels, 1, 1, n_freqs, 2]
    std::vector<float> m_featSpec; // [channels, 1, nb_df, 2]
    std::vector<float> m_zeroMask; // [channels, nb_erb] zeros: the mask of a noise-only frame
    FrameQueue m_targetFrames;
    FrameQueue m_noisyFrames;

    std::optional<float> m_attenLim;
    float m_postFilterBeta = 0.0f;
    bool m_postFilterOn = false;
    float m_lsnrMinDb = 0.0f, m_lsnrErbMaxDb = 0.0f, m_lsnrDfMaxDb = 0.0f;
    std::uint8_t m_reduceMask = 0;
    std::uint64_t m_quietHops = 0;
};

// The attenuation rule of `set_atten_lim`: the gain of the noisy signal in the output mix, or
// nothing for no limit.
std::optional<float> attenuation_gain(float db) noexcept;

} // namespace calmora::df
