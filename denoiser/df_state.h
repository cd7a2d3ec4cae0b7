// Per-channel short-time spectrum state of the noise suppressor.
//
// `DFState` turns each hop of `hop_size` samples into one spectrum frame of `n_freqs` =
// `fft_size` / 2 + 1 complex bins (analysis), turns a spectrum frame back into a hop by
// overlap-add (synthesis), defines the ERB bands that group the bins, and computes the encoder's
// two feature sets:
//  * `feat_erb`: band energies in dB, normalised by a running mean per band;
//  * `feat_cplx`: the complex spectrum of the lowest bins, normalised by a running magnitude.
//
// Conventions: samples and spectra are 32-bit floats; a complex bin is (re, im). The forward
// transform is unscaled, X[k] = sum_n x[n] e^(-2 pi i k n / fft_size), and is followed by the
// factor `window_norm`; the inverse is unscaled as well. With fft_size = 2 x hop_size the window
// is power-complementary, so analysis followed directly by synthesis returns the input delayed by
// `fft_size` - `hop_size` samples.
//
// Per hop and channel: frame_analysis, then feat_erb and feat_cplx on that frame, later
// frame_synthesis on the enhanced frame. Initialise the normalisation states before the first
// feature call.
//
// Threads: one thread at a time; no locks. Construction and destruction are slow (transform
// planning) and serialised internally with other DFStates; the per-hop methods [RT] never
// allocate, lock or wait. Size mismatches are fatal failures (`FatalError`): they cannot occur
// with buffers sized from this state.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace calmora::df {

// ERB band widths in bins, lowest band first, for `nb_bands` bands of a spectrum of
// fft_size / 2 + 1 bins at `sr` Hz with at least `min_nb_freqs` bins per band (the highest band
// absorbs the remainder, so that the widths add up to fft_size / 2 + 1). Fatal when the minimum
// widths alone exceed the spectrum.
std::vector<std::size_t> erb_fb(std::uint64_t sr, std::size_t fft_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs);

// Views an interleaved (re, im) float array as complex bins, without copying. Fatal for an odd
// length.
std::span<std::complex<float>> asComplex(std::span<float> interleaved);
std::span<const std::complex<float>> asComplex(std::span<const float> interleaved);

class DFState {
public:
    // Fatal "assertion failed: hop_size * 2 <= fft_size" when the hop is longer than half the
    // frame. Overlaps start at zero, normalisation states empty.
    DFState(std::uint64_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_bands,
            std::size_t min_nb_freqs);
    ~DFState();
    DFState(DFState&&) noexcept;
    DFState& operator=(DFState&&) noexcept;
    DFState(const DFState&) = delete;
    DFState& operator=(const DFState&) = delete;

    std::uint64_t sr() const noexcept { return m_sr; }
    std::size_t hop_size() const noexcept { return m_hopSize; }
    std::size_t fft_size() const noexcept { return m_fftSize; }
    std::size_t n_freqs() const noexcept { return m_nFreqs; }
    std::span<const float> window() const noexcept { return m_window; }
    float window_norm() const noexcept { return m_windowNorm; }
    std::span<const std::size_t> erb_widths() const noexcept { return m_erbWidths; }
    std::span<const float> analysis_overlap() const noexcept { return m_analysisOverlap; }
    std::span<const float> synthesis_overlap() const noexcept { return m_synthesisOverlap; }
    std::span<const float> mean_norm_state() const noexcept { return m_meanNormState; }
    std::span<const float> unit_norm_state() const noexcept { return m_unitNormState; }

    // Ramp from -60 dB (lowest band) to -90 dB (highest band), one value per ERB band.
    void init_mean_norm_state();
    // Ramp from 0.001 to 0.0001 over `nb_df` values.
    void init_unit_norm_state(std::size_t nb_df);

    // [RT] One hop of `hop_size` samples in, `n_freqs` bins out. Fatal "FFT forward failed" when a
    // buffer has the wrong length.
    void frame_analysis(std::span<const float> input, std::span<std::complex<float>> spectrum);

    // [RT] `n_freqs` bins in, one hop of `hop_size` samples out. The imaginary parts of the first
    // and (for an even fft_size) the last bin are ignored; `spectrum` is left unchanged. Fatal
    // "Error during fft_inverse: ..." when a buffer has the wrong length.
    void frame_synthesis(std::span<const std::complex<float>> spectrum, std::span<float> output);

    // [RT] One normalised energy feature per band (as many as both the bands and `features`
    // have); updates `mean_norm_state` with smoothing factor `alpha`. Fatal when the spectrum has
    // fewer bins than those bands cover.
    void feat_erb(std::span<const std::complex<float>> spectrum, float alpha,
                  std::span<float> features);

    // [RT] Normalises `features` in place, which hold the first bins of a spectrum frame (copied
    // by the caller): each bin i below the smaller of features.size() and the length of
    // `unit_norm_state` is divided by sqrt(s), s being its running mean magnitude with factor
    // `alpha`.
    void feat_cplx(std::span<std::complex<float>> features, float alpha);

private:
    struct Transforms;

    std::uint64_t m_sr = 0;
    std::size_t m_hopSize = 0;
    std::size_t m_fftSize = 0;
    std::size_t m_nFreqs = 0;
    std::vector<float> m_window;
    float m_windowNorm = 0.0f;
    std::vector<std::size_t> m_erbWidths;
    std::vector<float> m_analysisOverlap;
    std::vector<float> m_synthesisOverlap;
    std::vector<float> m_meanNormState;
    std::vector<float> m_unitNormState;
    std::unique_ptr<Transforms> m_transforms;  // plans and their buffers, made once
};

}  // namespace calmora::df
