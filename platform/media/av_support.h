// Internal helpers over the FFmpeg C libraries: owners for their objects and error texts.
// Not part of the media layer's interface.
#pragma once

#include "platform/media/media_error.h"

#include <filesystem>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace calmora::media::av {

struct InputCloser {
    void operator()(AVFormatContext* ctx) const noexcept { avformat_close_input(&ctx); }
};
struct CodecCloser {
    void operator()(AVCodecContext* ctx) const noexcept { avcodec_free_context(&ctx); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct SwrFreer {
    void operator()(SwrContext* swr) const noexcept { swr_free(&swr); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

// An output file being muxed. Closing without finish() leaves what was written so far.
class Output {
public:
    // Allocates a muxer by its short name ("caf", "wav", "ipod", "mp4", "mov") for the file.
    Output(const std::filesystem::path& file, const char* muxer);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    AVFormatContext* get() const noexcept { return m_ctx; }
    // Opens the file and writes the header with the given muxer options ("movflags=faststart").
    void begin(const char* options = nullptr);
    // Writes the trailer and closes the file.
    void finish();

private:
    std::filesystem::path m_file;
    AVFormatContext* m_ctx = nullptr;
    bool m_open = false;
    bool m_headerWritten = false;
};

std::string errorText(int code);
[[noreturn]] void fail(const std::string& what, int code);
void check(int code, const char* what);

// Opens a file and reads its stream information; throws MediaError (platform) on failure.
InputPtr openInput(const std::filesystem::path& file);

// A stream that carries real video: not an attached picture (cover art).
bool isVideoStream(const AVStream* stream);

// A frame/packet allocation; throws on out of memory.
FramePtr makeFrame();
PacketPtr makePacket();

} // namespace calmora::media::av
