// Failures of the media layer.
//
// Every operation of calmora::media reports a failure by throwing MediaError. Its kind tells the
// caller whether the failure is the platform's own (its text, taken from the FFmpeg libraries, is
// meant to be passed on) or one that the caller describes in its own words.
#pragma once

#include <stdexcept>
#include <string>

namespace calmora::media {

class MediaError : public std::runtime_error {
public:
    enum class Kind {
        platform,    // opening, reading or writing failed; what() is the platform's description
        noAudio,     // the file holds no audio track that can be decoded
        unsupported, // an encoder, a muxer or a stream layout that this platform cannot write
    };

    MediaError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}

    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

} // namespace calmora::media
