// Decoding all the sound of a file to one mono 32-bit float stream at 48,000 Hz.
//
// Mixing: each audio track is first brought to mono by averaging its channels with equal weights
// and resampled to 48 kHz; the tracks are then summed sample by sample (not averaged, so a quiet
// second track does not halve the first), each placed on the file's timeline at its own start
// time relative to the file's start. The sum is not clipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace calmora::media {

class AudioMixReader {
public:
    static constexpr int kSampleRate = 48000;

    // Opens the file. Throws MediaError: platform when the file cannot be opened; noAudio when it
    // holds no audio track or one of its audio tracks has no decoder or cannot be set up.
    explicit AudioMixReader(const std::filesystem::path& file);
    ~AudioMixReader();
    AudioMixReader(const AudioMixReader&) = delete;
    AudioMixReader& operator=(const AudioMixReader&) = delete;

    int trackCount() const noexcept;

    // Appends the next mixed samples to out (at least one, unless the sound has ended) and returns
    // true; returns false, appending nothing, once every sample has been delivered. Packets that
    // fail to decode are skipped; a failure to read the file throws MediaError (platform).
    bool read(std::vector<float>& out);

    // Samples delivered so far.
    std::int64_t position() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Convenience: every sample of the file's mixed sound.
std::vector<float> decodeAudio(const std::filesystem::path& file);

} // namespace calmora::media
