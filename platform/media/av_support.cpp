/*
 * Turns FFmpeg return codes into MediaError and wraps opened inputs, frames, packets and muxed
 * files in owners that release them on every exit path. An Output is used in a fixed order:
 * construct it, add streams to get(), call begin(), write packets, then call finish(). Its two
 * flags record how far that got, so that the destructor closes just what is still open.
 */
#include "platform/media/av_support.h"

#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace calmora::media::av {

namespace {

// Failures reach the caller as MediaError; the libraries' own chatter on standard error is
// silenced unless someone in the process already chose a log level.
void quietLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        // AV_LOG_INFO is FFmpeg's default level, so any other value means that the host process
        // has set its own, which is kept.
        if (av_log_get_level() == AV_LOG_INFO) {
            av_log_set_level(AV_LOG_FATAL);
        }
    });
}

} // namespace

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void fail(const std::string& what, int code) {
    throw MediaError(MediaError::Kind::platform, what + " (" + errorText(code) + ").");
}

void check(int code, const char* what) {
    if (code < 0) {
        fail(what, code);
    }
}

InputPtr openInput(const std::filesystem::path& file) {
    quietLibraryLog();
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
    if (opened < 0) {
        fail("The file couldn't be opened", opened);
    }
    // avformat_open_input frees the context itself when it fails, so ownership starts here; a
    // failed probe below then closes the file through InputPtr.
    InputPtr input(raw);
    const int probed = avformat_find_stream_info(input.get(), nullptr);
    if (probed < 0) {
        fail("The file's streams couldn't be read", probed);
    }
    return input;
}

bool isVideoStream(const AVStream* stream) {
    return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

FramePtr makeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        throw std::bad_alloc();
    }
    return frame;
}

PacketPtr makePacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        throw std::bad_alloc();
    }
    return packet;
}

Output::Output(const std::filesystem::path& file, const char* muxer) : m_file(file) {
    quietLibraryLog();
    const int made = avformat_alloc_output_context2(&m_ctx, nullptr, muxer, file.c_str());
    if (made < 0 || m_ctx == nullptr) {
        throw MediaError(MediaError::Kind::unsupported,
                         std::string("No writer for the format ") + muxer + ".");
    }
}

Output::~Output() {
    if (m_open) {
        avio_closep(&m_ctx->pb);
    }
    avformat_free_context(m_ctx);
}

void Output::begin(const char* options) {
    const int opened = avio_open(&m_ctx->pb, m_file.c_str(), AVIO_FLAG_WRITE);
    if (opened < 0) {
        fail("The file couldn't be created", opened);
    }
    m_open = true;
    AVDictionary* dict = nullptr;
    if (options != nullptr) {
        av_dict_parse_string(&dict, options, "=", ",", 0);
    }
    const int written = avformat_write_header(m_ctx, &dict);
    // avformat_write_header leaves the options it didn't use in dict, so the dictionary is freed
    // before either throw below.
    av_dict_free(&dict);
    if (written < 0) {
        // A stream the container cannot hold is the container's limit, not an I/O failure.
        if (written == AVERROR(EINVAL) || written == AVERROR_PATCHWELCOME) {
            throw MediaError(MediaError::Kind::unsupported,
                             "The format can't hold these streams (" + errorText(written) + ").");
        }
        fail("The file's header couldn't be written", written);
    }
    m_headerWritten = true;
}

void Output::finish() {
    if (m_headerWritten) {
        // Cleared before the call, so a second finish() doesn't write the trailer again after a
        // failure. If the trailer fails, m_open is still set and the destructor closes the file.
        m_headerWritten = false;
        check(av_write_trailer(m_ctx), "The file couldn't be completed");
    }
    if (m_open) {
        m_open = false;
        check(avio_closep(&m_ctx->pb), "The file couldn't be closed");
    }
}

} // namespace calmora::media::av
