/*
 * Encodes mono float samples into one audio stream of a container file. The constructor picks
 * muxer and encoder from the file type, opens the encoder, describes the stream and begins the
 * output. Written samples collect in a buffer, leave it in frames of a fixed size, and the
 * resulting packets are moved to the muxer after each frame. Finishing sends the remainder, drains
 * the encoder and then completes the container, in that order.
 */
#include "platform/media/audio_file_writer.h"

#include "platform/media/av_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace calmora::media {

namespace {

struct TypeSetup {
    const char* muxer;
    AVCodecID codec;
    AVSampleFormat sampleFormat;
    const char* muxerOptions;
};

// The return after the switch catches values outside the enumerators and treats them as cafFloat.
TypeSetup setupFor(AudioFileType type) {
    switch (type) {
    case AudioFileType::cafFloat:
        return {"caf", AV_CODEC_ID_PCM_F32LE, AV_SAMPLE_FMT_FLT, nullptr};
    case AudioFileType::wavPcm24:
        return {"wav", AV_CODEC_ID_PCM_S24LE, AV_SAMPLE_FMT_S32, nullptr};
    case AudioFileType::m4aAac:
        return {"ipod", AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, "movflags=+faststart"};
    }
    return {"caf", AV_CODEC_ID_PCM_F32LE, AV_SAMPLE_FMT_FLT, nullptr};
}

// 24-bit PCM in the top bits of a 32-bit word, as the encoder takes it.
std::int32_t toS24InS32(float x) {
    // NaN is replaced first because clamp would let it through and lrint has no defined result for
    // it. Infinities clamp to -1 or 1.
    const float clipped = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
    // The second clamp is needed at the top end only: 1.0 scales to 8388608, one more than 24 bits
    // hold, and becomes 8388607, while -1.0 gives exactly -8388608.
    const long v =
        std::clamp(std::lrint(static_cast<double>(clipped) * 8388608.0), -8388608L, 8388607L);
    // The shift is done unsigned so that negative values keep their bit pattern without shifting a
    // signed number. For 0.5, 4194304 becomes 1073741824.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8);
}

constexpr int kPcmFrame = 4096; // samples per frame for the PCM encoders

} // namespace

struct AudioFileWriter::Impl {
    AudioFileType type;
    av::Output output;
    av::CodecPtr codec;
    // Owned by the output's format context, so it is not freed here.
    AVStream* stream = nullptr;
    av::FramePtr frame = av::makeFrame();
    av::PacketPtr packet = av::makePacket();
    std::vector<float> pending; // samples not yet in a frame
    int frameSize = kPcmFrame;
    bool smallLastFrame = true;
    // Counted in samples, since the encoder's time base is 1/48000 s.
    std::int64_t nextPts = 0;
    // Includes samples still waiting in pending, but not the silence that finish() may append.
    std::int64_t accepted = 0;
    bool finished = false;

    Impl(const std::filesystem::path& file, AudioFileType t)
        : type(t), output(file, setupFor(t).muxer) {
        const TypeSetup setup = setupFor(t);
        const AVCodec* encoder = avcodec_find_encoder(setup.codec);
        if (encoder == nullptr) {
            throw MediaError(MediaError::Kind::unsupported, "No encoder for this format.");
        }
        codec.reset(avcodec_alloc_context3(encoder));
        if (!codec) {
            throw std::bad_alloc();
        }
        codec->sample_rate = kSampleRate;
        codec->sample_fmt = setup.sampleFormat;
        codec->time_base = AVRational{1, kSampleRate};
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        av::check(av_channel_layout_copy(&codec->ch_layout, &mono), "The encoder couldn't start");
        if (setup.codec == AV_CODEC_ID_AAC) {
            codec->bit_rate = 128000;
        }
        if (setup.codec == AV_CODEC_ID_PCM_S24LE) {
            codec->bits_per_raw_sample = 24;
        }
        // Such containers keep the codec's setup data in their header, not in the packets. The
        // flag must be set before avcodec_open2, which produces that data, and the parameters
        // copied to the stream below carry it on.
        if (output.get()->oformat->flags & AVFMT_GLOBALHEADER) {
            codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        const int opened = avcodec_open2(codec.get(), encoder, nullptr);
        if (opened < 0) {
            throw MediaError(MediaError::Kind::unsupported,
                             "The encoder couldn't start (" + av::errorText(opened) + ").");
        }
        // PCM encoders report 0, meaning any size, and keep the default of kPcmFrame.
        if (codec->frame_size > 0) {
            frameSize = codec->frame_size;
        }
        // Tells finish() whether the last frame may be shorter than frameSize or has to be padded.
        smallLastFrame = (encoder->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0 ||
                         (encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 ||
                         codec->frame_size == 0;
        stream = avformat_new_stream(output.get(), nullptr);
        if (stream == nullptr) {
            throw std::bad_alloc();
        }
        stream->time_base = codec->time_base;
        av::check(avcodec_parameters_from_context(stream->codecpar, codec.get()),
                  "The encoder couldn't start");
        // Comes after the stream has its parameters, because the header is written from them.
        output.begin(setup.muxerOptions);
        pending.reserve(static_cast<size_t>(frameSize) * 2);
    }

    // Takes packets until the encoder wants more input (EAGAIN) or, after the flush in finish(),
    // has no more to give (EOF). Both are normal ends, other errors throw.
    void drainPackets() {
        while (true) {
            const int r = avcodec_receive_packet(codec.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
                return;
            }
            av::check(r, "The sound couldn't be encoded");
            // The muxer may have chosen another time base for the stream when the header was
            // written, so the encoder's times are converted.
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int w = av_interleaved_write_frame(output.get(), packet.get());
            av_packet_unref(packet.get());
            // Checked only after the unref, so the packet is released even when this throws.
            av::check(w, "The file couldn't be written");
        }
    }

    void encode(const float* samples, int count) {
        // Drops the last frame's buffer and fields. The encoder may still hold a reference to that
        // buffer, so each frame gets a new one.
        av_frame_unref(frame.get());
        frame->nb_samples = count;
        frame->format = codec->sample_fmt;
        frame->sample_rate = kSampleRate;
        av::check(av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout),
                  "The sound couldn't be encoded");
        av::check(av_frame_get_buffer(frame.get(), 0), "The sound couldn't be encoded");
        if (codec->sample_fmt == AV_SAMPLE_FMT_S32) {
            auto* out = reinterpret_cast<std::int32_t*>(frame->data[0]);
            for (int i = 0; i < count; ++i) {
                out[i] = toS24InS32(samples[i]);
            }
        } else {
            // Mono float, packed or planar, is one plane of floats.
            std::memcpy(frame->data[0], samples, static_cast<size_t>(count) * sizeof(float));
        }
        // With frames of 4096 samples the times run 0, 4096, 8192, so the stream has no gaps.
        frame->pts = nextPts;
        nextPts += count;
        av::check(avcodec_send_frame(codec.get(), frame.get()), "The sound couldn't be encoded");
        drainPackets();
    }

    // Encodes as many whole frames as pending holds and keeps the rest for the next call. With a
    // frameSize of 4096 and 10000 samples, two frames go out and 1808 samples stay. The used part
    // is erased once at the end, so the rest is moved only once.
    void write(const float* samples, std::size_t count) {
        pending.insert(pending.end(), samples, samples + count);
        accepted += static_cast<std::int64_t>(count);
        size_t used = 0;
        while (pending.size() - used >= static_cast<size_t>(frameSize)) {
            encode(pending.data() + used, frameSize);
            used += static_cast<size_t>(frameSize);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }

    void finish() {
        if (finished) {
            return;
        }
        // Set before the work, so after a failure neither a second call nor the destructor tries
        // again.
        finished = true;
        if (!pending.empty()) {
            if (!smallLastFrame) {
                // Pads with silence to a full frame: with a frameSize of 1024 and 100 samples
                // left, 924 zeros are added.
                pending.resize(static_cast<size_t>(frameSize), 0.0f);
            }
            encode(pending.data(), static_cast<int>(pending.size()));
            pending.clear();
        }
        // Without this drain an encoder with a delay (AAC) keeps the last frames to itself.
        av::check(avcodec_send_frame(codec.get(), nullptr), "The sound couldn't be encoded");
        drainPackets();
        output.finish();
    }
};

AudioFileWriter::AudioFileWriter(const std::filesystem::path& file, AudioFileType type)
    : m_impl(std::make_unique<Impl>(file, type)) {}

AudioFileWriter::~AudioFileWriter() {
    // An exception leaving a destructor would end the program.
    try {
        m_impl->finish();
    } catch (...) {
        // Completing what was written is best effort here; finish() reports failures.
    }
}

void AudioFileWriter::write(const float* samples, std::size_t count) {
    if (count > 0) {
        m_impl->write(samples, count);
    }
}

void AudioFileWriter::finish() {
    m_impl->finish();
}

std::int64_t AudioFileWriter::samplesWritten() const noexcept {
    return m_impl->accepted;
}

} // namespace calmora::media
