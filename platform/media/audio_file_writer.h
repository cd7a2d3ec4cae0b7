// Writing mono 48 kHz sound files from 32-bit float samples.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace calmora::media {

enum class AudioFileType {
    cafFloat, // Core Audio Format, 32-bit float PCM: lossless for the samples given
    wavPcm24, // WAV, 24-bit integer PCM (samples clipped to -1..1)
    m4aAac,   // MPEG-4 audio (.m4a), AAC, moved-to-front index for streaming
};

class AudioFileWriter {
public:
    static constexpr int kSampleRate = 48000;

    // Opens (creates or truncates) the file and writes its header. An existing file keeps its
    // permissions. Throws MediaError: unsupported when the encoder or the container is missing,
    // platform when the file cannot be created.
    AudioFileWriter(const std::filesystem::path& file, AudioFileType type);
    // Completes the file if finish() was not called (errors ignored).
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Appends mono samples. Throws MediaError on an encoding or write failure.
    void write(const float* samples, std::size_t count);

    // Encodes what is buffered, drains the encoder (so no tail is lost) and completes the file.
    // Throws MediaError on failure. Further calls do nothing.
    void finish();

    // Samples accepted so far.
    std::int64_t samplesWritten() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace calmora::media
