// Pull-model sample-rate converter (soxr's high-quality setting: 20-bit precision, linear
// phase).
//
// The client asks fill() for up to N output frames; the converter pulls input through the
// client's input procedure as it needs it. The procedure hands over a pointer to input frames
// that stay valid until the procedure is called again (or fill() returns). When it has nothing
// more for now it reports 0 frames and returns a non-zero status, conventionally
// kStatusNoMoreInputNow ('csNo'): fill() then returns what it produced so far together with that
// status, and keeps everything it holds (filter state and unread input) for the next fill(). It
// is not an end of stream: nothing is flushed. reset() forgets all state.
//
// The converter delays its output by a fixed amount (a few ms at the high quality setting); the
// first output frames correspond to the filter's start-up, not to silence invented in the middle.
//
// Threads: one thread at a time per converter. fill() does not lock or wait; it does not allocate
// once the input chunks stop growing (the first fills may grow internal buffers).
#pragma once

#include "platform/audio/audio_types.h"

#include <cstdint>
#include <memory>

namespace calmora::audio {

// Input procedure: set `data` to `frames` interleaved frames (frames <= maxFrames) and return
// kStatusOk, or set frames = 0 and return a non-zero status to end this fill.
using ConverterInputProc = Status (*)(void* context, const float*& data, std::uint32_t& frames,
                                      std::uint32_t maxFrames);

class SampleRateConverter {
public:
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Rates 1,000..768,000 Hz, channels 1..32 (interleaved when more than one). '!par' for values
    // outside, '!mem' when the converter cannot be built. [not real-time]
    static Status create(double inputRateHz, double outputRateHz, std::uint32_t channels,
                         std::unique_ptr<SampleRateConverter>& out);

    // Produces up to `frames` output frames into `out` (interleaved), pulling input through
    // `proc`. On return `frames` holds the frames produced. Returns kStatusOk when all were
    // produced, otherwise the status the input procedure returned to end the pull (frames may
    // still be > 0). '!par' for a null `out` or `proc`.
    Status fill(float* out, std::uint32_t& frames, ConverterInputProc proc, void* context) noexcept;

    void reset() noexcept;

    double inputRateHz() const noexcept { return m_inputRateHz; }
    double outputRateHz() const noexcept { return m_outputRateHz; }
    std::uint32_t channels() const noexcept { return m_channels; }

private:
    SampleRateConverter(double inputRateHz, double outputRateHz, std::uint32_t channels);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    double m_inputRateHz;
    double m_outputRateHz;
    std::uint32_t m_channels;
    const float* m_pending = nullptr; // input handed over by the procedure, not yet consumed
    std::uint32_t m_pendingFrames = 0;
};

} // namespace calmora::audio
