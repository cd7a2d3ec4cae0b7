// Inspecting a media file: its duration and its tracks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace calmora::media {

enum class TrackKind { audio, video, other };

struct TrackInfo {
    int index = 0; // stream index in the file
    TrackKind kind = TrackKind::other;
    std::string codec;            // the codec's short name ("aac", "h264", "pcm_s24le")
    double startSeconds = 0.0;    // 0 when the file does not say
    double durationSeconds = 0.0; // 0 when the file does not say
    int sampleRate = 0;           // audio only
    int channels = 0;             // audio only
    int bitsPerSample = 0;        // audio only; 0 for compressed audio
    int width = 0;                // video only
    int height = 0;               // video only
    double rotationDegrees = 0.0; // video only: counter-clockwise rotation of the display matrix
};

struct MediaInfo {
    double durationSeconds = 0.0; // 0 when the duration is unknown or not finite
    bool hasAudio = false;
    bool hasVideo = false; // a real video track; cover art does not count
    std::vector<TrackInfo> tracks;
};

// [any thread] Reads the file's container and stream information. Throws MediaError (platform)
// when the file cannot be opened or its streams cannot be read.
MediaInfo inspect(const std::filesystem::path& file);

} // namespace calmora::media
