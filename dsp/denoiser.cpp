/*
 * Builds the suppressor with fixed settings and runs it hop by hop. Each hop is copied and
 * sanitised, then a waiting limit is handed to the model before it writes straight to the output.
 * A failed hop sets the bypass latch, after which neither model nor mailbox is touched.
 */
#include "dsp/denoiser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace calmora {

df::RuntimeParams Denoiser::runtimeParams(float attenLimDb) {
    df::RuntimeParams params;
    params.channel_count = 1;
    params.atten_lim_db = attenLimDb;
    params.lsnr_min_db = -15.0f;
    params.lsnr_erb_max_db = 35.0f;
    params.lsnr_df_max_db = 35.0f;
    params.reduce_mask = df::kReduceMaskMax;
    params.post_filter_on = false;
    // Beta 0 replaces the default strength of 0.02 and leaves the switch off.
    return params.with_post_filter(0.0f);
}

df::Result<df::DfModel> Denoiser::buildModel(float attenLimDb) {
    return buildModel(df::DfParams::default_(), attenLimDb);
}

df::Result<df::DfModel> Denoiser::buildModel(df::DfParams params, float attenLimDb) {
    auto model = df::DfModel::new_(std::move(params), runtimeParams(attenLimDb));
    if (!model) return df::Error(model.error().describe());
    return model;
}

// The sizes must come from m_model, which is declared first and so already built; the parameter
// has been moved from.
Denoiser::Denoiser(df::DfModel model)
    : m_model(std::move(model)), m_hop(m_model.hop_size()),
      m_latency(m_model.fft_size() - m_model.hop_size() +
                m_model.hop_size() * m_model.lookahead()) {}

void Denoiser::sanitise(std::span<float> samples) noexcept {
    for (float& x : samples) {
        // The finite test comes first: clamp would pass NaN through and turn an infinity into the
        // limit.
        x = std::isfinite(x) ? std::clamp(x, -kMaxSampleMagnitude, kMaxSampleMagnitude) : 0.0f;
    }
}

float Denoiser::process(const float* input, float* output) noexcept {
    if (m_hop > kMaxHop) return 0.0f;
    // The suppressor reads only this copy, so `input` and `output` may be the same buffer.
    std::array<float, kMaxHop> scratch{};
    std::copy_n(input, m_hop, scratch.begin());
    sanitise(std::span<float>(scratch.data(), m_hop));
    if (m_bypass) {
        std::copy_n(scratch.begin(), m_hop, output);
        return 0.0f;
    }
    try {
        if (const auto limit = m_pendingAttenLim.take()) m_model.set_atten_lim(*limit);
        const df::SampleRows in{scratch.data(), 1, m_hop, m_hop};
        const df::SampleRowsMut out{output, 1, m_hop, m_hop};
        auto lsnr = m_model.process(in, out);
        if (lsnr) return lsnr.value();
    } catch (...) {
        // A fatal failure of the suppressor ends here, as an error does below.
    }
    // Error results and caught exceptions both arrive here; the copy overwrites anything the model
    // had already written.
    m_bypass = true;
    std::copy_n(scratch.begin(), m_hop, output);
    return 0.0f;
}

void Denoiser::post_atten_lim(float attenLimDb) noexcept {
    m_pendingAttenLim.post(attenLimDb);
}

} // namespace calmora
