#include "denoiser/df_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "denoiser/deep_filter.h"

namespace calmora::df {
namespace {

// Encoder outputs, in the order they are selected.
enum EncoderOutput : std::size_t { kE0, kE1, kE2, kE3, kEmb, kC0, kLsnr, kEncoderOutputs };

Error engineError(const nn::Error& error) {
    return Error(error.message());
}

std::int64_t dim(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

// Parses `bytes` and makes the network stream one frame per call: the facts of its inputs (by
// position), the inputs (and, when given, outputs) selected by name, typed and simplified, then
// converted over the time axis "S" with a pulse of one frame.
Result<nn::Model> prepareNetwork(std::span<const std::uint8_t> bytes,
                                 const std::vector<nn::InputFact>& facts,
                                 const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs) {
    auto parsed = nn::Model::fromBytes(bytes.data(), bytes.size());
    if (!parsed) return engineError(parsed.error());
    nn::Model model = std::move(parsed).value();
    if (auto s = model.declareSymbol("S"); !s) return engineError(s.error());
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (auto s = model.setInputFact(i, facts[i]); !s) return engineError(s.error());
    }
    if (auto s = model.selectInputs(inputs); !s) return engineError(s.error());
    if (!outputs.empty()) {
        if (auto s = model.selectOutputs(outputs); !s) return engineError(s.error());
    }
    if (auto s = model.inferAndSimplify(); !s) return engineError(s.error());
    if (auto s = model.pulse("S", 1); !s) return engineError(s.error());
    return model;
}

// Adds the reduction of the ERB decoder's mask over the channel axis and selects the output
// that the suppressor reads; returns that output's name.
Result<std::string> wireMaskReduction(nn::Model& model, std::uint8_t mode, std::uint64_t channels) {
    const std::string mask =
        model.outputNames().empty() ? std::string("m") : model.outputNames().front();
    std::string selected;
    if (mode == kReduceMaskNone) {
        selected = "m";
    } else if (mode == kReduceMaskMax) {
        selected = "reduce_mask_max";
        if (auto s = model.addReduce(selected, nn::ReduceOp::Max, mask, {0}); !s) {
            return engineError(s.error());
        }
    } else {
        if (auto s = model.addReduce("reduce_mask_sum", nn::ReduceOp::Sum, mask, {0}); !s) {
            return engineError(s.error());
        }
        const nn::Tensor ch(nn::Shape{1, 1, 1, 1},
                            std::vector<float>{1.0f / static_cast<float>(channels)});
        if (auto s = model.addConstant("ch", ch); !s) fatal(s.error().message());
        selected = "reduce_mask_div_ch";
        if (auto s = model.addBinary(selected, nn::BinaryOp::Mul, "reduce_mask_sum", "ch"); !s) {
            return engineError(s.error());
        }
    }
    if (auto s = model.selectOutputs({selected}); !s) return engineError(s.error());
    return selected;
}

Result<void> optimize(nn::Model& model) {
    if (auto s = model.optimize(); !s) return engineError(s.error());
    return {};
}

Result<std::shared_ptr<const nn::Plan>> makePlan(const nn::Model& model, nn::WeightFormat weights) {
    nn::PlanOptions options;
    options.matrixWeights = weights;
    auto plan = model.plan(options);
    if (!plan) return engineError(plan.error());
    return std::move(plan).value();
}

} // namespace

std::optional<float> attenuation_gain(float db) noexcept {
    const float d = std::fabs(db);
    if (d >= 100.0f) return std::nullopt;
    if (d < 0.01f) return 1.0f;
    // NaN falls through to here and yields a NaN gain; callers clamp before they get here.
    return std::pow(10.0f, -d / 20.0f);
}

DfModel::DfModel(DfModel&&) noexcept = default;
DfModel& DfModel::operator=(DfModel&&) noexcept = default;
DfModel::~DfModel() = default;

Result<DfModel> DfModel::new_(DfParams params, RuntimeParams runtime) {
    const DfParams data = std::move(params);
    const DfConfigReader reader(data.config); // fatal when "kestrin" or "df" is missing
    const std::int64_t ch = dim(runtime.channel_count);

    // The three networks, each prepared completely before the next one is read.
    auto encShape = reader.encoderShape();
    if (!encShape) return std::move(encShape).error();
    const auto [encErb, encDf] = encShape.value();
    auto enc =
        prepareNetwork(data.enc, {{ch, 1, "S", dim(encErb)}, {ch, 2, "S", dim(encDf)}},
                       {"feat_erb", "feat_spec"}, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"});
    if (!enc) return std::move(enc).error();
    if (auto s = optimize(enc.value()); !s) return std::move(s).error();

    auto erbShape = reader.erbDecoderShape();
    if (!erbShape) return std::move(erbShape).error();
    const auto [erbNb, erbCh] = erbShape.value();
    const std::int64_t embErb = dim(erbNb * erbCh / 4);
    const std::int64_t convCh = dim(erbCh);
    auto erb = prepareNetwork(data.erb_dec,
                              {{ch, "S", embErb},
                               {ch, convCh, "S", dim(erbNb / 4)},
                               {ch, convCh, "S", dim(erbNb / 4)},
                               {ch, convCh, "S", dim(erbNb / 2)},
                               {ch, convCh, "S", dim(erbNb)}},
                              {"emb", "e3", "e2", "e1", "e0"}, {});
    if (!erb) return std::move(erb).error();
    auto erbOutput = wireMaskReduction(erb.value(), runtime.reduce_mask, runtime.channel_count);
    if (!erbOutput) return std::move(erbOutput).error();
    if (auto s = optimize(erb.value()); !s) return std::move(s).error();

    auto dfShape = reader.dfDecoderShape();
    if (!dfShape) return std::move(dfShape).error();
    const auto [dfErb, dfNb, dfCh] = dfShape.value();
    auto dfd = prepareNetwork(data.df_dec,
                              {{ch, "S", dim(dfErb * dfCh / 4)}, {ch, dim(dfCh), "S", dim(dfNb)}},
                              {"emb", "c0"}, {"coefs"});
    if (!dfd) return std::move(dfd).error();
    if (auto s = optimize(dfd.value()); !s) return std::move(s).error();

    // Plans, then states, each in the order encoder, ERB decoder, DF decoder.
    DfModel model;
    const nn::WeightFormat decoderWeights =
        runtime.decoder_weight_format.value_or(runtime.weight_format);
    auto encPlan = makePlan(enc.value(), runtime.weight_format);
    if (!encPlan) return std::move(encPlan).error();
    model.m_encPlan = std::move(encPlan).value();
    auto erbPlan = makePlan(erb.value(), decoderWeights);
    if (!erbPlan) return std::move(erbPlan).error();
    model.m_erbPlan = std::move(erbPlan).value();
    auto dfPlan = makePlan(dfd.value(), runtime.df_decoder_weight_format.value_or(decoderWeights));
    if (!dfPlan) return std::move(dfPlan).error();
    model.m_dfPlan = std::move(dfPlan).value();
    model.m_enc.emplace(model.m_encPlan->makeState());
    model.m_erbDec.emplace(model.m_erbPlan->makeState());
    model.m_dfDec.emplace(model.m_dfPlan->makeState());
    model.m_erbOutputName = std::move(erbOutput).value();
    // The encoder must offer every output the hop reads.
    CALMORA_DF_ASSERT(model.m_encPlan->outputCount() >= kEncoderOutputs);

    auto values = reader.values();
    if (!values) return std::move(values).error();
    model.m_cfg = values.value();
    const DfConfig& cfg = model.m_cfg;

    model.m_attenLim = attenuation_gain(runtime.atten_lim_db);

    // Frame and feature buffers; init() gives them their contents.
    model.m_channels = static_cast<std::size_t>(runtime.channel_count);
    model.m_spec.resize(model.m_channels * cfg.n_freqs * 2);
    model.m_featSpec.resize(model.m_channels * cfg.nb_df * 2);
    model.m_zeroMask.assign(model.m_channels * cfg.nb_erb, 0.0f);

    if (auto type = reader.checkModelType(); !type) return std::move(type).error();

    // Room for every frame the queues will hold, so that rotating them never allocates.
    model.m_targetFrames.reserve(cfg.lookahead + cfg.df_order, model.m_channels, cfg.n_freqs);
    model.m_noisyFrames.reserve(std::max(cfg.lookahead, cfg.df_order), model.m_channels,
                                cfg.n_freqs);

    DFState first(cfg.sr, cfg.fft_size, cfg.hop_size, cfg.nb_erb, cfg.min_nb_erb_freqs);
    first.init_mean_norm_state();
    first.init_unit_norm_state(cfg.nb_df);
    model.m_dfStates.push_back(std::move(first));

    model.m_postFilterBeta = runtime.post_filter_beta;
    model.m_lsnrMinDb = runtime.lsnr_min_db;
    model.m_lsnrErbMaxDb = runtime.lsnr_erb_max_db;
    model.m_lsnrDfMaxDb = runtime.lsnr_df_max_db;
    model.m_reduceMask = runtime.reduce_mask;
    model.m_postFilterOn = runtime.post_filter_on;
    model.m_quietHops = 0;
    if (auto status = model.init(); !status) return std::move(status).error();
    return model;
}

Result<void> DfModel::init() {
    const DfConfig& cfg = m_cfg;
    m_targetFrames.clear();
    for (std::size_t i = 0; i < cfg.df_order + cfg.conv_lookahead; ++i)
        m_targetFrames.pushZero();
    // Emptied first as well, so that a second init() leaves the same alignment as the first.
    m_noisyFrames.clear();
    for (std::size_t i = 0; i < std::max(cfg.df_order, cfg.lookahead); ++i) {
        m_noisyFrames.pushZero();
    }
    while (m_dfStates.size() < m_channels) {
        DFState state(cfg.sr, cfg.fft_size, cfg.hop_size, cfg.nb_erb, cfg.min_nb_erb_freqs);
        state.init_mean_norm_state();
        state.init_unit_norm_state(cfg.nb_df);
        m_dfStates.push_back(std::move(state));
    }
    std::fill(m_spec.begin(), m_spec.end(), 0.0f);
    std::fill(m_featSpec.begin(), m_featSpec.end(), 0.0f);
    const nn::TensorViewMut featErb = m_enc->input(0);
    std::fill_n(featErb.data, featErb.shape.elementCount(), 0.0f);
    return {};
}

void DfModel::set_atten_lim(float db) noexcept {
    m_attenLim = attenuation_gain(db);
}

void DfModel::set_pf_beta(float beta) noexcept {
    if (beta > 0.0f) {
        m_postFilterBeta = beta;
        m_postFilterOn = true;
    } else if (beta == 0.0f) {
        m_postFilterBeta = beta;
        m_postFilterOn = false;
    } else {
        m_postFilterBeta = 0.0f;
        m_postFilterOn = false;
    }
}

Result<float> DfModel::process(SampleRows noisy, SampleRowsMut enhanced) {
    const DfConfig& cfg = m_cfg;
    CALMORA_DF_ASSERT(noisy.channels == m_channels && noisy.samples == cfg.hop_size);
    CALMORA_DF_ASSERT(enhanced.channels == m_channels && enhanced.samples == cfg.hop_size);

    // Silence: a hop whose mean power is below 1e-7 (-70 dB) counts as quiet.
    double energy = 0.0;
    for (std::size_t c = 0; c < m_channels; ++c) {
        for (const float x : noisy.row(c))
            energy += static_cast<double>(x) * x;
    }
    const double count = static_cast<double>(m_channels * cfg.hop_size);
    if (energy / count < 1e-7) {
        ++m_quietHops;
    } else {
        m_quietHops = 0;
    }
    if (m_quietHops > 5) {
        // Nothing advances, so that processing resumes where it stopped.
        for (std::size_t c = 0; c < m_channels; ++c) {
            const auto row = enhanced.row(c);
            std::fill(row.begin(), row.end(), 0.0f);
        }
        return -15.0f;
    }

    m_targetFrames.popFront();
    m_noisyFrames.popFront();
    const auto spec = asComplex(std::span<float>(m_spec));
    for (std::size_t c = 0; c < m_channels; ++c) {
        m_dfStates[c].frame_analysis(noisy.row(c), spec.subspan(c * cfg.n_freqs, cfg.n_freqs));
    }
    m_targetFrames.pushCopy(spec);
    m_noisyFrames.pushCopy(spec);

    if (m_attenLim && *m_attenLim == 1.0f) {
        // No noise reduction at all: the final mix would keep the noisy reference alone, so the
        // networks are skipped and that reference is synthesised. The output stays on the
        // suppressor's own delay and overlap-add, so a limit moving to or from 0 dB while audio
        // runs neither jumps by the delay nor mixes an undelayed copy with a delayed one.
        const std::size_t held = std::max(cfg.df_order, cfg.lookahead);
        CALMORA_DF_ASSERT(held >= cfg.lookahead + 1);
        const auto reference = m_noisyFrames.at(held - cfg.lookahead - 1);
        std::copy(reference.begin(), reference.end(), spec.begin());
        for (std::size_t c = 0; c < m_channels; ++c) {
            m_dfStates[c].frame_synthesis(spec.subspan(c * cfg.n_freqs, cfg.n_freqs),
                                          enhanced.row(c));
        }
        return 35.0f;
    }

    auto raw = process_raw();
    if (!raw) return std::move(raw).error();
    const RawOutput& out = raw.value();

    // Stage 1 on the frame that the networks' output belongs to: `conv_lookahead` hops old.
    CALMORA_DF_ASSERT(cfg.df_order >= 1 && cfg.df_order <= m_targetFrames.size());
    const auto target = m_targetFrames.at(cfg.df_order - 1);
    if (out.mask) {
        const std::span<const float> mask = *out.mask;
        const std::size_t bands = mask.size() / out.maskRows;
        const auto widths = m_dfStates[0].erb_widths();
        for (std::size_t c = 0; c < m_channels; ++c) {
            const std::size_t row = out.maskRows >= m_channels ? c : 0;
            apply_band_gains(target.subspan(c * cfg.n_freqs, cfg.n_freqs),
                             mask.subspan(row * bands, bands), widths);
        }
        m_quietHops = 0;
    } else {
        ++m_quietHops;
    }
    std::copy(target.begin(), target.end(), spec.begin());

    // Stage 2: the deep filter over the noisy frames around the target frame.
    if (out.coefs) {
        auto status = df(m_noisyFrames, *out.coefs, cfg.nb_df, cfg.df_order, cfg.n_freqs, spec);
        if (!status) return std::move(status).error();
    }

    // The noisy reference: the unprocessed frame of the same hop as the target frame.
    const std::size_t held = std::max(cfg.df_order, cfg.lookahead);
    CALMORA_DF_ASSERT(held >= cfg.lookahead + 1);
    const auto reference = m_noisyFrames.at(held - cfg.lookahead - 1);

    const bool belowFloor = out.lsnr < m_lsnrMinDb;
    const bool aboveCeiling = out.lsnr > m_lsnrErbMaxDb;
    if (m_postFilterOn && !belowFloor && !aboveCeiling) {
        for (std::size_t c = 0; c < m_channels; ++c) {
            post_filter(reference.subspan(c * cfg.n_freqs, cfg.n_freqs),
                        spec.subspan(c * cfg.n_freqs, cfg.n_freqs), m_postFilterBeta);
        }
    }
    if (m_attenLim) {
        const float a = *m_attenLim;
        for (std::size_t k = 0; k < spec.size(); ++k) {
            spec[k] = spec[k] * (1.0f - a) + reference[k] * a;
        }
    }
    for (std::size_t c = 0; c < m_channels; ++c) {
        m_dfStates[c].frame_synthesis(spec.subspan(c * cfg.n_freqs, cfg.n_freqs), enhanced.row(c));
    }
    return out.lsnr;
}

Result<RawOutput> DfModel::process_raw() {
    const DfConfig& cfg = m_cfg;
    const auto spec = asComplex(std::span<const float>(m_spec));
    const nn::TensorViewMut featErb = m_enc->input(0);
    const auto featSpec = asComplex(std::span<float>(m_featSpec));
    CALMORA_DF_ASSERT(static_cast<std::size_t>(featErb.shape.elementCount()) ==
                      m_channels * cfg.nb_erb);
    for (std::size_t c = 0; c < m_channels; ++c) {
        const auto frame = spec.subspan(c * cfg.n_freqs, cfg.n_freqs);
        m_dfStates[c].feat_erb(frame, m_cfg.norm_alpha,
                               std::span<float>(featErb.data + c * cfg.nb_erb, cfg.nb_erb));
        CALMORA_DF_ASSERT(cfg.nb_df <= frame.size());
        const auto low = featSpec.subspan(c * cfg.nb_df, cfg.nb_df);
        std::copy_n(frame.begin(), cfg.nb_df, low.begin());
        m_dfStates[c].feat_cplx(low, m_cfg.norm_alpha);
    }

    // The encoder takes the complex features as [channels, 2, 1, nb_df]: all real parts of a
    // channel, then all its imaginary parts.
    const nn::TensorViewMut specIn = m_enc->input(1);
    CALMORA_DF_ASSERT(static_cast<std::size_t>(specIn.shape.elementCount()) ==
                      m_channels * cfg.nb_df * 2);
    for (std::size_t c = 0; c < m_channels; ++c) {
        float* re = specIn.data + c * 2 * cfg.nb_df;
        float* im = re + cfg.nb_df;
        for (std::size_t f = 0; f < cfg.nb_df; ++f) {
            re[f] = featSpec[c * cfg.nb_df + f].real();
            im[f] = featSpec[c * cfg.nb_df + f].imag();
        }
    }
    std::array<nn::TensorView, kEncoderOutputs> enc{};
    if (!m_enc->runInPlace(enc)) return Error("The encoder network could not be run.");

    const std::span<const float> lsnrOut = enc[kLsnr].values();
    if (lsnrOut.empty()) return Error("The encoder's \"lsnr\" output is empty.");
    RawOutput out;
    out.lsnr = lsnrOut[0];

    // Bounds are inclusive, and a NaN estimate passes both tests (every comparison is false).
    const bool stage1 = !(out.lsnr < m_lsnrMinDb) && !(out.lsnr > m_lsnrErbMaxDb);
    const bool stage2 = stage1 && !(out.lsnr > m_lsnrDfMaxDb);
    if (!stage1) {
        if (out.lsnr < m_lsnrMinDb) {
            // Noise only: silence every bin of the target frame.
            out.mask = std::span<const float>(m_zeroMask);
            out.maskRows = m_channels;
        }
        return out;
    }

    const std::array<nn::TensorView, 5> erbIn{enc[kEmb], enc[kE3], enc[kE2], enc[kE1], enc[kE0]};
    std::array<nn::TensorView, 1> mask{};
    if (!m_erbDec->run(erbIn, mask)) return Error("The ERB decoder network could not be run.");
    const nn::Shape& maskShape = mask[0].shape;
    out.mask = mask[0].values();
    out.maskRows = maskShape.rank() > 0 && maskShape[0] > 0 ? static_cast<std::size_t>(maskShape[0])
                                                            : std::size_t{1};

    if (stage2) {
        const std::array<nn::TensorView, 2> dfIn{enc[kEmb], enc[kC0]};
        std::array<nn::TensorView, 1> coefs{};
        if (!m_dfDec->run(dfIn, coefs)) return Error("The DF decoder network could not be run.");
        const std::size_t expected = m_channels * cfg.nb_df * cfg.df_order * 2;
        if (static_cast<std::size_t>(coefs[0].shape.elementCount()) != expected) {
            return Error("The DF decoder's \"coefs\" output (" +
                         std::to_string(coefs[0].shape.elementCount()) +
                         " values) cannot take the shape [" + std::to_string(m_channels) + ", " +
                         std::to_string(cfg.nb_df) + ", " + std::to_string(cfg.df_order) + ", 2].");
        }
        out.coefs = coefs[0].values();
    }
    return out;
}

} // namespace calmora::df
