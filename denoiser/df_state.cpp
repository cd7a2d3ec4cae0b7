/*
 * Turns hops of samples into windowed spectrum frames and back through FFTW, and derives two
 * normalised feature sets from the frames. The constructor fixes the window, gain, band widths and
 * transforms, which the per-hop methods then reuse. Analysis and synthesis each keep their own
 * overlap history, so hops must arrive in time order. Both work in the same pair of transform
 * buffers, so each copies its result out before returning. The feature methods advance running
 * means, so each frame should pass through them once.
 */
#include "denoiser/df_state.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

#include "denoiser/df_error.h"

namespace calmora::df {

namespace {

// FFTW's planner and plan destruction are not thread-safe; executing a plan is.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

struct FloatDeleter {
    void operator()(float* p) const noexcept { fftwf_free(p); }
};
struct ComplexDeleter {
    void operator()(fftwf_complex* p) const noexcept { fftwf_free(p); }
};

}  // namespace

// The plans own nothing; they run on the buffers below, which live as long as they do.
struct DFState::Transforms {
    std::unique_ptr<float, FloatDeleter> time;
    std::unique_ptr<fftwf_complex, ComplexDeleter> freq;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    // Planning stores the addresses of both buffers in the plans, so the buffers are allocated
    // first and never replaced. Moving a DFState hands over only the pointer to this object, which
    // keeps those addresses valid.
    Transforms(std::size_t fftSize, std::size_t nFreqs)
        : time(fftwf_alloc_real(fftSize)), freq(fftwf_alloc_complex(nFreqs)) {
        if (!time || !freq) fatal("could not allocate the transform buffers");
        const int n = static_cast<int>(fftSize);
        // FFTW_ESTIMATE: no timing runs, so the plan (and every result) is the same on each run.
        const std::lock_guard lock(plannerMutex());
        forward = fftwf_plan_dft_r2c_1d(n, time.get(), freq.get(), FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(n, freq.get(), time.get(), FFTW_ESTIMATE);
        if (forward == nullptr || inverse == nullptr) {
            // The destructor does not run when the constructor fails, so a plan that was made is
            // released here, with the lock still held.
            destroyPlans();
            fatal("could not plan the transforms of length " + std::to_string(fftSize));
        }
    }
    ~Transforms() {
        const std::lock_guard lock(plannerMutex());
        destroyPlans();
    }
    Transforms(const Transforms&) = delete;
    Transforms& operator=(const Transforms&) = delete;

private:
    void destroyPlans() noexcept {
        if (forward != nullptr) fftwf_destroy_plan(forward);
        if (inverse != nullptr) fftwf_destroy_plan(inverse);
        forward = inverse = nullptr;
    }
};

// Spaces nb_bands edges evenly on the ERB scale, converts them back to hertz and rounds them to
// bins; a band's width is the distance between neighbouring edges. Low bands can come out too
// narrow, so they borrow bins from the bands above.
std::vector<std::size_t> erb_fb(std::uint64_t sr, std::size_t fft_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs) {
    // erb(f) = 9.265 ln(1 + f / 228.84552), f(e) = 228.84552 (exp(e / 9.265) - 1);
    // 228.84552 = 24.7 x 9.265 (Glasberg and Moore's ERB-rate scale).
    constexpr float kScale = 9.265f;
    constexpr float kFreq = 228.84552f;
    const auto nyquist = static_cast<float>(sr / 2);
    const float binWidth = static_cast<float>(sr) / static_cast<float>(fft_size);
    const float top = kScale * std::log(1.0f + nyquist / kFreq);
    const float step = top / static_cast<float>(nb_bands);
    const auto minWidth = static_cast<std::int32_t>(min_nb_freqs);

    std::vector<std::size_t> widths(nb_bands);
    std::int32_t prev = 0;
    std::int32_t over = 0;
    for (std::size_t i = 1; i <= nb_bands; ++i) {
        const float freq = kFreq * (std::exp(static_cast<float>(i) * step / kScale) - 1.0f);
        const float edgeBins = std::round(freq / binWidth);
        const auto edge = static_cast<std::int32_t>(std::max(edgeBins, 0.0f));
        // `over` counts the bins borrowed so far, so the widths up to here add up to edge + over.
        // With a minimum of 2 and edges 1, 2 and 5, n is 1, 0 and 1, each width becomes 2 and
        // `over` goes 1, 2, 1: 6 bins used against an edge of 5.
        const std::int32_t n = edge - prev - over;
        widths[i - 1] = static_cast<std::size_t>(std::max(n, minWidth));
        over = n < minWidth ? minWidth - n : 0;
        prev = edge;
    }
    if (widths.empty()) return widths;

    widths.back() += 1;  // the Nyquist bin
    std::size_t total = 0;
    for (const std::size_t w : widths) total += w;
    const std::size_t nFreqs = fft_size / 2 + 1;
    // The last band absorbs the difference so that the bands cover the spectrum exactly; when the
    // other bands already need more than the spectrum holds, no such layout exists.
    if (total - widths.back() > nFreqs) {
        fatal("assertion failed: ERB bands of at least min_nb_freqs bins fit into the spectrum");
    }
    widths.back() = nFreqs - (total - widths.back());
    return widths;
}

std::span<std::complex<float>> asComplex(std::span<float> interleaved) {
    if (interleaved.size() % 2 != 0) fatal("assertion failed: complex view of an odd length");
    // std::complex<float> is specified to have the layout of float[2].
    return {reinterpret_cast<std::complex<float>*>(interleaved.data()), interleaved.size() / 2};
}

std::span<const std::complex<float>> asComplex(std::span<const float> interleaved) {
    if (interleaved.size() % 2 != 0) fatal("assertion failed: complex view of an odd length");
    return {reinterpret_cast<const std::complex<float>*>(interleaved.data()),
            interleaved.size() / 2};
}

DFState::DFState(std::uint64_t sr, std::size_t fft_size, std::size_t hop_size,
                 std::size_t nb_bands, std::size_t min_nb_freqs) {
    // Guarantees an overlap of at least one hop. Otherwise fft_size - hop_size could wrap around,
    // and the shifts by one hop in the frame methods would run past the overlap buffers.
    CALMORA_DF_ASSERT(hop_size * 2 <= fft_size);
    m_sr = sr;
    m_hopSize = hop_size;
    m_fftSize = fft_size;
    m_nFreqs = fft_size / 2 + 1;

    // w[i] = sin(pi/2 sin^2((i + 0.5) (pi/2) / half)) in double precision: power-complementary
    // (w[i]^2 + w[i + hop]^2 = 1) when fft_size = 2 x hop_size.
    m_window.resize(fft_size);
    const double half = static_cast<double>(fft_size / 2);
    constexpr double kHalfPi = std::numbers::pi / 2.0;
    for (std::size_t i = 0; i < fft_size; ++i) {
        const double s = std::sin((static_cast<double>(i) + 0.5) * kHalfPi / half);
        m_window[i] = static_cast<float>(std::sin(kHalfPi * s * s));
    }
    // Undoes the gain of window and unscaled transform pair: 1 / (fft_size^2 / (2 hop_size)).
    m_windowNorm = 1.0f / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size));

    m_erbWidths = erb_fb(sr, fft_size, nb_bands, min_nb_freqs);
    m_analysisOverlap.assign(fft_size - hop_size, 0.0f);
    m_synthesisOverlap.assign(fft_size - hop_size, 0.0f);
    m_transforms = std::make_unique<Transforms>(fft_size, m_nFreqs);
}

// Defined here because deleting through the unique_ptr needs the complete Transforms type. A
// moved-from state has no transforms, so its frame methods must not be called.
DFState::~DFState() = default;
DFState::DFState(DFState&&) noexcept = default;
DFState& DFState::operator=(DFState&&) noexcept = default;

// Restarts the running band means; four bands start at -60, -70, -80 and -90. While the state is
// empty, feat_erb returns plain dB values.
void DFState::init_mean_norm_state() {
    const std::size_t n = m_erbWidths.size();
    m_meanNormState.resize(n);
    // One band has no ramp: it starts at the ramp's first value.
    const float step = n > 1 ? 30.0f / static_cast<float>(n - 1) : 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        m_meanNormState[i] = -60.0f - static_cast<float>(i) * step;
    }
}

void DFState::init_unit_norm_state(std::size_t nb_df) {
    m_unitNormState.resize(nb_df);
    const float step = nb_df > 1 ? 0.0009f / static_cast<float>(nb_df - 1) : 0.0f;
    for (std::size_t i = 0; i < nb_df; ++i) {
        m_unitNormState[i] = 0.001f - static_cast<float>(i) * step;
    }
}

void DFState::frame_analysis(std::span<const float> input, std::span<std::complex<float>> spectrum) {
    if (input.size() != m_hopSize || spectrum.size() != m_nFreqs) fatal("FFT forward failed");
    const std::size_t overlap = m_fftSize - m_hopSize;
    float* buffer = m_transforms->time.get();
    // The history is stored unwindowed, because a sample meets a different part of the window in
    // each frame it belongs to.
    for (std::size_t i = 0; i < overlap; ++i) buffer[i] = m_analysisOverlap[i] * m_window[i];
    for (std::size_t i = 0; i < m_hopSize; ++i) {
        buffer[overlap + i] = input[i] * m_window[overlap + i];
    }
    // The overlap keeps the newest `overlap` samples: drop the oldest hop, append this one.
    std::copy(m_analysisOverlap.begin() + static_cast<std::ptrdiff_t>(m_hopSize),
              m_analysisOverlap.end(), m_analysisOverlap.begin());
    // With fft_size 960 and hop 240, the copy above moves 480 samples to the front and this one
    // fills the last 240. With hop 480 nothing is moved and the input replaces the whole history.
    std::copy(input.begin(), input.end(),
              m_analysisOverlap.end() - static_cast<std::ptrdiff_t>(m_hopSize));

    fftwf_execute(m_transforms->forward);
    const fftwf_complex* freq = m_transforms->freq.get();
    for (std::size_t k = 0; k < m_nFreqs; ++k) {
        // The forward side carries the whole gain correction, so synthesis applies none. For
        // fft_size 960 and hop 480 the factor is 1 / (921600 / 960) = 1 / 960.
        spectrum[k] = {freq[k][0] * m_windowNorm, freq[k][1] * m_windowNorm};
    }
}

void DFState::frame_synthesis(std::span<const std::complex<float>> spectrum,
                              std::span<float> output) {
    if (spectrum.size() != m_nFreqs) {
        fatal("Error during fft_inverse: expected " + std::to_string(m_nFreqs) +
              " bins, got " + std::to_string(spectrum.size()));
    }
    if (output.size() != m_hopSize) {
        fatal("Error during fft_inverse: expected an output of " + std::to_string(m_hopSize) +
              " samples, got " + std::to_string(output.size()));
    }
    fftwf_complex* freq = m_transforms->freq.get();
    for (std::size_t k = 0; k < m_nFreqs; ++k) {
        freq[k][0] = spectrum[k].real();
        freq[k][1] = spectrum[k].imag();
    }
    // A real signal's spectrum has real DC and Nyquist bins; imaginary parts there (which the deep
    // filter may produce) carry nothing and are dropped.
    freq[0][1] = 0.0f;
    if (m_fftSize % 2 == 0) freq[m_nFreqs - 1][1] = 0.0f;
    fftwf_execute(m_transforms->inverse);  // unscaled; overwrites `freq`

    float* x = m_transforms->time.get();
    // The second windowing makes the overlapping weights w^2, which add up to 1 when fft_size is
    // twice the hop.
    for (std::size_t i = 0; i < m_fftSize; ++i) x[i] *= m_window[i];
    for (std::size_t i = 0; i < m_hopSize; ++i) output[i] = x[i] + m_synthesisOverlap[i];

    const std::size_t overlap = m_fftSize - m_hopSize;
    // Move the pending sums on by one hop, then add this frame's middle part: with fft_size 960
    // and hop 240, x[240] to x[719] go into entries 0 to 479. When the overlap equals the hop,
    // there is no middle part.
    if (overlap > m_hopSize) {
        std::copy(m_synthesisOverlap.begin() + static_cast<std::ptrdiff_t>(m_hopSize),
                  m_synthesisOverlap.end(), m_synthesisOverlap.begin());
        for (std::size_t i = 0; i < overlap - m_hopSize; ++i) {
            m_synthesisOverlap[i] += x[m_hopSize + i];
        }
    }
    // Assigned rather than added: no earlier frame reaches these newest positions, and after the
    // shift they still hold old sums.
    std::copy(x + overlap, x + m_fftSize,
              m_synthesisOverlap.end() - static_cast<std::ptrdiff_t>(m_hopSize));
}

void DFState::feat_erb(std::span<const std::complex<float>> spectrum, float alpha,
                       std::span<float> features) {
    std::fill(features.begin(), features.end(), 0.0f);
    const std::size_t bands = std::min(m_erbWidths.size(), features.size());
    std::size_t start = 0;
    for (std::size_t b = 0; b < bands; ++b) {
        const std::size_t width = m_erbWidths[b];
        if (start + width > spectrum.size()) {
            fatal("assertion failed: spectrum covers the ERB bands");
        }
        const float k = 1.0f / static_cast<float>(width);
        float sum = 0.0f;
        for (std::size_t j = start; j < start + width; ++j) {
            const float re = spectrum[j].real();
            const float im = spectrum[j].imag();
            sum += (re * re + im * im) * k;
        }
        features[b] = sum;
        start += width;
    }
    // The 1e-10 keeps the logarithm finite: a silent band, or an entry without a band, gives -100
    // dB.
    for (float& f : features) f = 10.0f * std::log10(f + 1e-10f);
    const std::size_t normalised = std::min(features.size(), m_meanNormState.size());
    for (std::size_t b = 0; b < normalised; ++b) {
        // The mean is updated first, so the current frame already counts in it. With alpha 0.99, a
        // state of -60 and a band at -100 dB, s becomes -60.4 and the feature (-100 + 60.4) / 40 =
        // -0.99.
        const float s = m_meanNormState[b] * alpha + (1.0f - alpha) * features[b];
        m_meanNormState[b] = s;
        features[b] = (features[b] - s) / 40.0f;
    }
}

void DFState::feat_cplx(std::span<std::complex<float>> features, float alpha) {
    const std::size_t n = std::min(features.size(), m_unitNormState.size());
    for (std::size_t i = 0; i < n; ++i) {
        const float magnitude = std::hypot(features[i].real(), features[i].imag());
        // s follows the magnitude, but both parts are divided by its square root, which leaves the
        // phase unchanged. With alpha 0.99, state 0.001 and magnitude 0.1, s is 0.00199, its root
        // about 0.0446 and the new magnitude about 2.24.
        const float s = m_unitNormState[i] * alpha + magnitude * (1.0f - alpha);
        m_unitNormState[i] = s;
        const float root = std::sqrt(s);
        features[i] = {features[i].real() / root, features[i].imag() / root};
    }
}

}  // namespace calmora::df
