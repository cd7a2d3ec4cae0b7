#include "platform/audio/sample_rate_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace calmora::audio {

struct SampleRateConverter::Impl {
    soxr_t soxr = nullptr;
    // Unread input copied out of the client's buffer when a fill ends before consuming it, since
    // the client's pointer is only valid until fill() returns.
    std::vector<float> carry;
    ~Impl() {
        if (soxr != nullptr) soxr_delete(soxr);
    }
};

SampleRateConverter::SampleRateConverter(double inputRateHz, double outputRateHz,
                                         std::uint32_t channels)
    : m_impl(std::make_unique<Impl>()), m_inputRateHz(inputRateHz), m_outputRateHz(outputRateHz),
      m_channels(channels) {}

SampleRateConverter::~SampleRateConverter() = default;

Status SampleRateConverter::create(double inputRateHz, double outputRateHz, std::uint32_t channels,
                                   std::unique_ptr<SampleRateConverter>& out) {
    const auto rateOk = [](double r) { return std::isfinite(r) && r >= 1000.0 && r <= 768000.0; };
    if (!rateOk(inputRateHz) || !rateOk(outputRateHz) || channels < 1 || channels > 32)
        return kStatusBadParameter;
    try {
        std::unique_ptr<SampleRateConverter> converter(
            new SampleRateConverter(inputRateHz, outputRateHz, channels));
        // The high-quality preset with linear phase; one thread so that fill() never waits on
        // helper threads.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        converter->m_impl->soxr =
            soxr_create(inputRateHz, outputRateHz, channels, &error, &io, &quality, &runtime);
        if (error != nullptr || converter->m_impl->soxr == nullptr) return kStatusNoMemory;
        converter->m_impl->carry.reserve(std::size_t{16384} * channels);
        out = std::move(converter);
        return kStatusOk;
    } catch (const std::bad_alloc&) {
        return kStatusNoMemory;
    }
}

Status SampleRateConverter::fill(float* out, std::uint32_t& frames, ConverterInputProc proc,
                                 void* context) noexcept {
    const std::uint32_t wanted = frames;
    frames = 0;
    if (out == nullptr || proc == nullptr) return kStatusBadParameter;
    soxr_t soxr = m_impl->soxr;
    static const float kNothing = 0.0f; // soxr reads a null input as "end of stream": never pass it
    std::uint32_t produced = 0;
    Status status = kStatusOk;
    while (produced < wanted) {
        std::size_t consumed = 0;
        std::size_t made = 0;
        const float* in = m_pendingFrames > 0 ? m_pending : &kNothing;
        if (soxr_process(soxr, in, m_pendingFrames, &consumed,
                         out + std::size_t{produced} * m_channels, wanted - produced,
                         &made) != nullptr) {
            status = kStatusUnspecified;
            break;
        }
        m_pending += consumed * m_channels;
        m_pendingFrames -= static_cast<std::uint32_t>(consumed);
        produced += static_cast<std::uint32_t>(made);
        if (produced >= wanted) break;
        if (m_pendingFrames > 0) {
            if (consumed == 0 && made == 0) { // cannot happen with a sane converter; never spin
                status = kStatusUnspecified;
                break;
            }
            continue;
        }
        if (made > 0) continue; // drain what the filter still holds before asking for more
        // Ask for about as much input as the remaining output needs, plus the filter's slack.
        const double ratio = m_inputRateHz / m_outputRateHz;
        const auto ask = static_cast<std::uint32_t>(
            std::min(65536.0, std::ceil(static_cast<double>(wanted - produced) * ratio) + 64.0));
        const float* data = nullptr;
        std::uint32_t count = 0;
        status = proc(context, data, count, ask);
        if (status != kStatusOk || count == 0 || data == nullptr) {
            if (status == kStatusOk) status = kStatusNoMoreInputNow;
            break;
        }
        m_pending = data;
        m_pendingFrames = std::min(count, ask);
    }
    // Keep unread input of the client across the return: its buffer may change after it.
    if (m_pendingFrames > 0 && (m_impl->carry.empty() || m_pending < m_impl->carry.data() ||
                                m_pending >= m_impl->carry.data() + m_impl->carry.size())) {
        const std::size_t n = std::size_t{m_pendingFrames} * m_channels;
        std::vector<float>& carry = m_impl->carry;
        try {
            carry.assign(m_pending, m_pending + n);
            m_pending = carry.data();
        } catch (...) {
            m_pendingFrames = 0; // out of memory: losing input beats reading a stale pointer
        }
    }
    frames = produced;
    return produced == wanted ? kStatusOk : status;
}

void SampleRateConverter::reset() noexcept {
    soxr_clear(m_impl->soxr);
    m_pending = nullptr;
    m_pendingFrames = 0;
}

} // namespace calmora::audio
