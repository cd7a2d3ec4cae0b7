// A video with its sound replaced: which tracks go where, and writing it to a file.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace calmora::media {

// One video track of the source, inserted whole at its own start time.
struct VideoTrackRange {
    int streamIndex = 0;
    double startSeconds = 0.0;
    double durationSeconds = 0.0;
};

// The video tracks of one file with the first audio track of another, that audio starting at time
// zero and cut at the video's end.
struct Composition {
    std::filesystem::path videoFile;
    std::vector<VideoTrackRange> videoTracks;
    double videoEndSeconds = 0.0;    // the latest end of the video tracks; 0 without any
    std::filesystem::path audioFile; // empty when the sound file gave no audio track
    int audioStreamIndex = -1;
    double audioDurationSeconds = 0.0; // the length of audio inserted at time zero

    bool hasAudio() const noexcept { return audioStreamIndex >= 0; }
};

// [any thread] Builds the composition of a video file's video tracks and a sound file's first
// audio track. The audio is cut at the video's end, except that a video whose tracks end at zero
// or earlier takes the whole audio. A sound file without audio gives a composition with the video
// tracks only. Throws MediaError (platform) when either file cannot be opened.
Composition composeVideoWithAudio(const std::filesystem::path& video,
                                  const std::filesystem::path& audio);

enum class VideoFileType { quickTime, m4v, mpeg4 };

// "mov" (any case) gives quickTime, "m4v" m4v, anything else mpeg4. Leading dot optional.
VideoFileType videoFileTypeForExtension(std::string_view extension);

enum class VideoEncoding {
    passThrough, // video packets copied unchanged; fails when the container cannot hold them
    reencode,    // video decoded and encoded again at high quality
};

// [any thread] Writes the composition to the file (created or truncated) as the given type,
// with its index at the front for streaming. The audio packets are copied. Every video track
// keeps its display matrix (rotation). Throws MediaError: unsupported when the container cannot
// hold a stream or no encoder is available, platform on other failures; a partly written file
// is left in place.
void writeComposition(const Composition& composition, const std::filesystem::path& file,
                      VideoFileType type, VideoEncoding encoding);

} // namespace calmora::media
