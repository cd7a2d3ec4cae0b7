/*
 * Plans and writes a file that joins the video tracks of one input with the first audio track of
 * another. composeVideoWithAudio just measures the inputs and records stream indexes and times;
 * writeComposition opens the files again and does the work. Each input becomes a PacketSource,
 * which yields packets on demand, and a merge loop writes whichever packet is due first. Video is
 * either copied or decoded and encoded again, while sound is copied and cut at the planned
 * duration. Output streams have to be added before the header is written, and packets can be
 * rescaled only after it.
 */
#include "platform/media/video_composition.h"

#include "platform/media/av_support.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

namespace calmora::media {

namespace {

double streamSeconds(int64_t ts, AVRational tb) {
    return ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts) * av_q2d(tb);
}

// Prefers the stream's own duration. Failing that, it takes the container's duration less the
// stream's start: a 10 s file whose stream starts at 0.5 s gives 9.5 s. A negative start counts as
// zero, and 0 is returned when neither duration is known.
double streamDuration(const AVFormatContext* input, const AVStream* stream) {
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        return streamSeconds(stream->duration, stream->time_base);
    }
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
        return static_cast<double>(input->duration) / AV_TIME_BASE -
               std::max(0.0, streamSeconds(stream->start_time, stream->time_base));
    }
    return 0.0;
}

// A queue of packets ready for the muxer, already on the output stream's time base.
class PacketSource {
public:
    // Packets are still queued here when writing stopped with an exception.
    virtual ~PacketSource() {
        for (AVPacket* p : m_queue) {
            av_packet_free(&p);
        }
    }
    // The next packet to write, or null at the end. Ownership stays with the source until pop().
    AVPacket* peek() {
        // One produce() call may add nothing, for example while an encoder is still collecting
        // frames, so this repeats until a packet arrives or the source ends. The last call can
        // return false and still have queued packets, which is why the result depends on the queue
        // and not on m_ended.
        while (m_queue.empty() && !m_ended) {
            m_ended = !produce();
        }
        return m_queue.empty() ? nullptr : m_queue.front();
    }
    // Call this only after peek() has returned a packet; the pointer it gave is invalid
    // afterwards.
    void pop() {
        AVPacket* p = m_queue.front();
        m_queue.pop_front();
        av_packet_free(&p);
    }

protected:
    // Adds packets to the queue; returns false once the source has nothing more.
    virtual bool produce() = 0;
    // Queues a new reference to the packet's data, so the caller may unref its own at once. Times
    // move to the output stream's time base: a pts of 1 at 1/25 becomes 512 at 1/12800. The byte
    // position is reset because it refers to the source file.
    void push(const AVPacket* packet, AVRational from, const AVStream* to) {
        AVPacket* copy = av_packet_clone(packet);
        if (copy == nullptr) {
            throw std::bad_alloc();
        }
        av_packet_rescale_ts(copy, from, to->time_base);
        copy->stream_index = to->index;
        copy->pos = -1;
        m_queue.push_back(copy);
    }

private:
    std::deque<AVPacket*> m_queue;
    bool m_ended = false;
};

double packetSeconds(const AVPacket* p, const AVFormatContext* out) {
    const int64_t ts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    if (ts == AV_NOPTS_VALUE) {
        // A packet without any timestamp sorts ahead of every timed one, so it can't hold up the
        // merge.
        return -std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(ts) * av_q2d(out->streams[p->stream_index]->time_base);
}

// Side data includes the display matrix, without which a rotated video would lose its rotation in
// the new file. The stream owns each buffer allocated here.
void copySideData(const AVStream* from, AVStream* to) {
    for (int i = 0; i < from->nb_side_data; ++i) {
        const AVPacketSideData& sd = from->side_data[i];
        uint8_t* data = av_stream_new_side_data(to, sd.type, sd.size);
        if (data == nullptr) {
            throw std::bad_alloc();
        }
        std::copy(sd.data, sd.data + sd.size, data);
    }
}

// A new stream of `out` that takes `in`'s packets unchanged: its codec parameters and time base.
// `what` is the error text when the parameters cannot be copied.
AVStream* addCopiedStream(AVFormatContext* out, const AVStream* in, const char* what) {
    AVStream* st = avformat_new_stream(out, nullptr);
    if (st == nullptr) {
        throw std::bad_alloc();
    }
    av::check(avcodec_parameters_copy(st->codecpar, in->codecpar), what);
    // The source container's tag may mean nothing in the destination; let the muxer choose.
    st->codecpar->codec_tag = 0;
    st->time_base = in->time_base;
    return st;
}

// Copies the chosen streams' packets unchanged.
class CopySource : public PacketSource {
public:
    // limitSeconds < 0: no limit; else packets starting at or after it are left out.
    CopySource(AVFormatContext* input, std::vector<std::pair<int, AVStream*>> map,
               double limitSeconds)
        : m_input(input), m_limit(limitSeconds) {
        // Indexed by input stream; null marks a stream whose packets are dropped.
        m_map.assign(input->nb_streams, nullptr);
        for (const auto& [in, out] : map) {
            m_map[static_cast<size_t>(in)] = out;
        }
    }

protected:
    bool produce() override {
        while (true) {
            const int r = av_read_frame(m_input, m_packet.get());
            if (r == AVERROR_EOF) {
                return false;
            }
            if (r == AVERROR(EAGAIN)) {
                continue;
            }
            av::check(r, "The video couldn't be read");
            const AVStream* in = m_input->streams[m_packet->stream_index];
            AVStream* out = m_map[static_cast<size_t>(m_packet->stream_index)];
            bool keep = out != nullptr;
            // The limit is tested on a packet's start. With a limit of 5 s at 1/48000, a pts of
            // 239000 is kept although its sound may run past the limit, and 240000 is dropped.
            // Packets without a pts are kept. Reading goes on to the end of the file after a drop,
            // since packets needn't arrive in pts order.
            if (keep && m_limit >= 0.0 && m_packet->pts != AV_NOPTS_VALUE &&
                streamSeconds(m_packet->pts, in->time_base) >= m_limit) {
                keep = false;
            }
            if (keep) {
                push(m_packet.get(), in->time_base, out);
            }
            av_packet_unref(m_packet.get());
            if (keep) {
                return true;
            }
        }
    }

private:
    AVFormatContext* m_input;
    std::vector<AVStream*> m_map;
    double m_limit;
    av::PacketPtr m_packet = av::makePacket();
};

// Decodes the chosen video streams and encodes them again.
class ReencodeSource : public PacketSource {
public:
    struct Track {
        AVStream* in = nullptr;
        AVStream* out = nullptr;
        av::CodecPtr decoder;
        av::CodecPtr encoder;
        bool flushed = false;
    };

    ReencodeSource(AVFormatContext* input, std::vector<Track> tracks)
        : m_input(input), m_tracks(std::move(tracks)) {
        m_trackOf.assign(input->nb_streams, -1);
        for (size_t i = 0; i < m_tracks.size(); ++i) {
            m_trackOf[static_cast<size_t>(m_tracks[i].in->index)] = static_cast<int>(i);
        }
    }

protected:
    bool produce() override {
        const int r = av_read_frame(m_input, m_packet.get());
        if (r == AVERROR_EOF) {
            // The flush order matters: the null packet makes the decoder release its delayed
            // frames, pump() encodes them, and only then does the null frame end the encoder,
            // which accepts no frames after that. Reversing it would lose the last pictures.
            for (Track& t : m_tracks) {
                if (!t.flushed) {
                    t.flushed = true;
                    avcodec_send_packet(t.decoder.get(), nullptr);
                    pump(t);
                    avcodec_send_frame(t.encoder.get(), nullptr);
                    drain(t);
                }
            }
            return false;
        }
        if (r != AVERROR(EAGAIN)) {
            av::check(r, "The video couldn't be read");
            const int index = m_trackOf[static_cast<size_t>(m_packet->stream_index)];
            if (index >= 0) {
                Track& t = m_tracks[static_cast<size_t>(index)];
                // A packet that the decoder rejects is skipped and reading continues, whereas a
                // failure to encode ends the whole operation.
                if (avcodec_send_packet(t.decoder.get(), m_packet.get()) >= 0) {
                    pump(t);
                }
            }
            av_packet_unref(m_packet.get());
        }
        // True means that the input may hold more, not that a packet was queued.
        return true;
    }

private:
    void pump(Track& t) {
        while (avcodec_receive_frame(t.decoder.get(), m_frame.get()) >= 0) {
            // The encoder runs on the input stream's time base, so the decoder's timestamp is
            // passed on without rescaling.
            m_frame->pts = m_frame->best_effort_timestamp;
            // Clears the source's picture type, so that the encoder chooses its own key frames
            // instead of being told to repeat the old ones.
            m_frame->pict_type = AV_PICTURE_TYPE_NONE;
            const int sent = avcodec_send_frame(t.encoder.get(), m_frame.get());
            av_frame_unref(m_frame.get());
            av::check(sent, "The video couldn't be encoded");
            drain(t);
        }
    }
    // Runs after each frame sent, so that the encoder's output never fills up and makes the next
    // avcodec_send_frame in pump() return EAGAIN, which would be thrown as an error.
    void drain(Track& t) {
        while (avcodec_receive_packet(t.encoder.get(), m_out.get()) >= 0) {
            push(m_out.get(), t.encoder->time_base, t.out);
            av_packet_unref(m_out.get());
        }
    }

    AVFormatContext* m_input;
    std::vector<Track> m_tracks;
    std::vector<int> m_trackOf;
    av::PacketPtr m_packet = av::makePacket();
    av::PacketPtr m_out = av::makePacket();
    av::FramePtr m_frame = av::makeFrame();
};

// Prefers x264 when the FFmpeg libraries in use include it, else falls back to MPEG-4. The result
// is null when neither is there, which openReencoder() reports.
const AVCodec* highQualityVideoEncoder() {
    if (const AVCodec* h264 = avcodec_find_encoder_by_name("libx264")) {
        return h264;
    }
    return avcodec_find_encoder(AV_CODEC_ID_MPEG4);
}

bool supportsPixelFormat(const AVCodec* codec, int format) {
    // A codec without a list doesn't declare its formats, so the decision is left to
    // avcodec_open2.
    if (codec->pix_fmts == nullptr) {
        return true;
    }
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == format) {
            return true;
        }
    }
    return false;
}

// Opens the decoder first, because the encoder takes its size, pixel format and aspect ratio from
// it. Pictures are never scaled or converted on the way, so a pixel format that the encoder
// doesn't list is refused. The output stream is added last, once both codecs work.
ReencodeSource::Track openReencoder(AVStream* in, AVFormatContext* out) {
    ReencodeSource::Track t;
    t.in = in;
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    const AVCodec* encoder = highQualityVideoEncoder();
    if (decoder == nullptr || encoder == nullptr) {
        throw MediaError(MediaError::Kind::unsupported, "No video encoder or decoder.");
    }
    t.decoder.reset(avcodec_alloc_context3(decoder));
    if (!t.decoder) {
        throw std::bad_alloc();
    }
    av::check(avcodec_parameters_to_context(t.decoder.get(), in->codecpar),
              "The video couldn't be decoded");
    t.decoder->pkt_timebase = in->time_base;
    av::check(avcodec_open2(t.decoder.get(), decoder, nullptr), "The video couldn't be decoded");
    if (!supportsPixelFormat(encoder, t.decoder->pix_fmt)) {
        throw MediaError(MediaError::Kind::unsupported,
                         "The video's pixel format can't be encoded again.");
    }
    t.encoder.reset(avcodec_alloc_context3(encoder));
    if (!t.encoder) {
        throw std::bad_alloc();
    }
    AVCodecContext* e = t.encoder.get();
    e->width = t.decoder->width;
    e->height = t.decoder->height;
    e->pix_fmt = t.decoder->pix_fmt;
    e->sample_aspect_ratio = t.decoder->sample_aspect_ratio;
    e->time_base = in->time_base;
    e->framerate = in->avg_frame_rate;
    // Containers such as MP4 keep the codec's headers once in the stream's parameters rather than
    // in the packets. The flag takes effect only if set before avcodec_open2.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) {
        e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (std::string(encoder->name) == "libx264") {
        // CRF asks for constant quality instead of a bit rate; lower is better and larger, and
        // x264's own default is 23.
        av_opt_set(e->priv_data, "crf", "16", 0);
    } else {
        e->flags |= AV_CODEC_FLAG_QSCALE;
        // The fixed quantiser scale is given in lambda units, hence the factor; 2 is near the fine
        // end of the scale.
        e->global_quality = FF_QP2LAMBDA * 2;
    }
    const int opened = avcodec_open2(e, encoder, nullptr);
    if (opened < 0) {
        throw MediaError(MediaError::Kind::unsupported,
                         "The video encoder couldn't start (" + av::errorText(opened) + ").");
    }
    t.out = avformat_new_stream(out, nullptr);
    if (t.out == nullptr) {
        throw std::bad_alloc();
    }
    // Has to follow avcodec_open2, which fills in the codec headers that the muxer needs from
    // these parameters.
    av::check(avcodec_parameters_from_context(t.out->codecpar, e), "The video couldn't be encoded");
    t.out->time_base = e->time_base;
    t.out->avg_frame_rate = in->avg_frame_rate;
    copySideData(in, t.out);
    return t;
}

} // namespace

Composition composeVideoWithAudio(const std::filesystem::path& video,
                                  const std::filesystem::path& audio) {
    Composition c;
    c.videoFile = video;
    {
        const av::InputPtr input = av::openInput(video);
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream* stream = input->streams[i];
            if (!av::isVideoStream(stream) || stream->codecpar->codec_id == AV_CODEC_ID_NONE) {
                continue;
            }
            VideoTrackRange range;
            range.streamIndex = static_cast<int>(i);
            range.startSeconds =
                std::max(0.0, streamSeconds(stream->start_time, stream->time_base));
            range.durationSeconds = streamDuration(input.get(), stream);
            c.videoTracks.push_back(range);
            // The latest end of all the tracks: one running from 0 to 10 s and another from 2 s
            // for 9 s give 11 s.
            c.videoEndSeconds =
                std::max(c.videoEndSeconds, range.startSeconds + range.durationSeconds);
        }
    }
    const av::InputPtr sound = av::openInput(audio);
    for (unsigned i = 0; i < sound->nb_streams; ++i) {
        const AVStream* stream = sound->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            continue;
        }
        c.audioFile = audio;
        c.audioStreamIndex = static_cast<int>(i);
        const double duration = streamDuration(sound.get(), stream);
        // Sound is cut to the picture: 12 s of sound over 10 s of video gives 10 s, while 8 s
        // stays 8 s. With no known video end the sound keeps its full length.
        c.audioDurationSeconds =
            c.videoEndSeconds <= 0.0 ? duration : std::min(duration, c.videoEndSeconds);
        break;
    }
    return c;
}

// Accepts the extension with or without its dot and in any case, so ".MOV" gives quickTime.
// Anything unknown, an empty string included, becomes mpeg4.
VideoFileType videoFileTypeForExtension(std::string_view extension) {
    std::string ext(extension);
    if (!ext.empty() && ext.front() == '.') {
        ext.erase(0, 1);
    }
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (ext == "mov") {
        return VideoFileType::quickTime;
    }
    if (ext == "m4v") {
        return VideoFileType::m4v;
    }
    return VideoFileType::mpeg4;
}

void writeComposition(const Composition& composition, const std::filesystem::path& file,
                      VideoFileType type, VideoEncoding encoding) {
    const char* muxer = type == VideoFileType::quickTime ? "mov"
                        : type == VideoFileType::m4v     ? "ipod"
                                                         : "mp4";
    av::Output output(file, muxer);
    AVFormatContext* out = output.get();

    const av::InputPtr videoInput = av::openInput(composition.videoFile);
    std::vector<std::pair<int, AVStream*>> videoMap;
    std::vector<ReencodeSource::Track> reencoded;
    // Everything is discarded first and the chosen streams are enabled again below, so the demuxer
    // can skip data that nobody uses.
    for (unsigned i = 0; i < videoInput->nb_streams; ++i) {
        videoInput->streams[i]->discard = AVDISCARD_ALL;
    }
    for (const VideoTrackRange& range : composition.videoTracks) {
        // The index was taken when the composition was made, so the file must still have the same
        // streams.
        AVStream* in = videoInput->streams[range.streamIndex];
        in->discard = AVDISCARD_DEFAULT;
        if (encoding == VideoEncoding::reencode) {
            reencoded.push_back(openReencoder(in, out));
            continue;
        }
        AVStream* st = addCopiedStream(out, in, "The video couldn't be copied");
        st->avg_frame_rate = in->avg_frame_rate;
        st->sample_aspect_ratio = in->sample_aspect_ratio;
        copySideData(in, st);
        videoMap.emplace_back(range.streamIndex, st);
    }

    av::InputPtr audioInput;
    AVStream* audioOut = nullptr;
    if (composition.hasAudio()) {
        audioInput = av::openInput(composition.audioFile);
        for (unsigned i = 0; i < audioInput->nb_streams; ++i) {
            audioInput->streams[i]->discard = AVDISCARD_ALL;
        }
        AVStream* in = audioInput->streams[composition.audioStreamIndex];
        in->discard = AVDISCARD_DEFAULT;
        audioOut = addCopiedStream(out, in, "The sound couldn't be copied");
    }

    // With faststart the index is moved to the front of the file when the trailer is written, so
    // playback can begin before the whole file has arrived.
    output.begin("movflags=+faststart");

    // The muxer may have changed the streams' time bases in begin(): map packets after it.
    std::vector<std::unique_ptr<PacketSource>> sources;
    if (encoding == VideoEncoding::reencode) {
        // The sources keep plain pointers to the inputs and output streams. Those owners are
        // declared earlier in this function, so they are destroyed after the sources.
        sources.push_back(std::make_unique<ReencodeSource>(videoInput.get(), std::move(reencoded)));
    } else {
        sources.push_back(std::make_unique<CopySource>(videoInput.get(), videoMap, -1.0));
    }
    if (audioOut != nullptr) {
        sources.push_back(std::make_unique<CopySource>(
            audioInput.get(),
            std::vector<std::pair<int, AVStream*>>{{composition.audioStreamIndex, audioOut}},
            composition.audioDurationSeconds));
    }

    // Interleave by decoding time so that neither input is buffered whole.
    while (true) {
        PacketSource* next = nullptr;
        double nextTime = 0.0;
        for (const auto& source : sources) {
            AVPacket* p = source->peek();
            if (p == nullptr) {
                continue;
            }
            const double t = packetSeconds(p, out);
            // The earliest packet wins: sound at 0.021 s goes before a picture at 0.040 s. On a
            // tie the earlier source stays chosen, which is the video.
            if (next == nullptr || t < nextTime) {
                next = source.get();
                nextTime = t;
            }
        }
        if (next == nullptr) {
            break;
        }
        AVPacket* p = next->peek();
        // This call takes over the packet's data and leaves the packet blank, even on failure, so
        // pop() merely frees the empty shell.
        const int w = av_interleaved_write_frame(out, p);
        next->pop();
        av::check(w, "The video couldn't be written");
    }
    // Needed explicitly, because the destructor closes the file without a trailer, and these
    // formats can't be played without the index that the trailer step writes.
    output.finish();
}

} // namespace calmora::media
