/*
 * Opens a media file, reads what its container and stream headers say, and returns that as plain
 * values that outlive the input. Nothing is decoded here, so a value the headers lack stays at its
 * default of zero.
 */
#include "platform/media/media_info.h"

#include "platform/media/av_support.h"

#include <cmath>

extern "C" {
#include <libavutil/display.h>
}

namespace calmora::media {
namespace {

// Converts a timestamp to seconds: 180000 on a time base of 1/90000 gives 2.0. A missing
// timestamp, or a time base with a zero denominator, gives 0.
double seconds(int64_t ts, AVRational timeBase) {
    if (ts == AV_NOPTS_VALUE) {
        return 0.0;
    }
    const double s = static_cast<double>(ts) * av_q2d(timeBase);
    return std::isfinite(s) ? s : 0.0;
}

} // namespace

MediaInfo inspect(const std::filesystem::path& file) {
    const av::InputPtr input = av::openInput(file);
    MediaInfo info;
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
        info.durationSeconds = static_cast<double>(input->duration) / AV_TIME_BASE;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        const AVCodecParameters* par = stream->codecpar;
        TrackInfo track;
        track.index = static_cast<int>(i);
        track.codec = avcodec_get_name(par->codec_id);
        track.startSeconds = seconds(stream->start_time, stream->time_base);
        track.durationSeconds = seconds(stream->duration, stream->time_base);
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            track.kind = TrackKind::audio;
            track.sampleRate = par->sample_rate;
            track.channels = par->ch_layout.nb_channels;
            // The raw figure counts the valid bits of a sample, so it wins when set; otherwise the
            // coded sample size is used.
            track.bitsPerSample = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample
                                                               : par->bits_per_coded_sample;
            info.hasAudio = true;
        } else if (av::isVideoStream(stream)) {
            track.kind = TrackKind::video;
            track.width = par->width;
            track.height = par->height;
            const uint8_t* matrix =
                av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
            if (matrix != nullptr) {
                const double degrees =
                    av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
                // A matrix that can't be inverted yields NaN as its angle, which is stored as no
                // rotation.
                track.rotationDegrees = std::isfinite(degrees) ? degrees : 0.0;
            }
            info.hasVideo = true;
        }
        // Streams that are neither sound nor real video are added too, as TrackKind::other, so a
        // track's position in the list equals its stream index.
        info.tracks.push_back(std::move(track));
    }
    return info;
}

} // namespace calmora::media
