#include "platform/media/audio_mix_reader.h"

#include "platform/media/av_support.h"

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace calmora::media {

namespace {

struct Track {
    AVStream* stream = nullptr;
    av::CodecPtr codec;
    av::SwrPtr swr;       // to mono floats at the track's own rate, or straight to 48 kHz
    av::SwrPtr resampler; // mono to 48 kHz after swr, when the rates differ
    // The input format the converter was set up for; a change mid-stream rebuilds it.
    AVChannelLayout swrLayout{};
    int swrRate = 0;
    int swrFormat = -1;
    bool started = false;
    bool ended = false;
    std::int64_t bufStart = 0; // timeline position (48 kHz samples) of buf[head]
    std::vector<float> buf;    // converted samples; those from head on are not yet mixed out
    size_t head = 0;

    std::int64_t end() const noexcept {
        return bufStart + static_cast<std::int64_t>(buf.size() - head);
    }
    // Drops n mixed-out samples from the front; the storage is compacted only once the dropped
    // part outweighs the rest, so a track that runs far ahead of another costs linear time.
    void drop(size_t n) {
        head += n;
        bufStart += static_cast<std::int64_t>(n);
        if (head == buf.size()) {
            buf.clear();
            head = 0;
        } else if (head > 65536 && head * 2 > buf.size()) {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
};

} // namespace

struct AudioMixReader::Impl {
    av::InputPtr input;
    std::vector<Track> tracks;
    std::vector<int> trackOfStream; // stream index -> index into tracks, or -1
    av::PacketPtr packet = av::makePacket();
    av::FramePtr frame = av::makeFrame();
    std::vector<float> converted;
    std::vector<float> resampled;
    double baseSeconds = 0.0; // the file's start; tracks are placed relative to it
    std::int64_t outPos = 0;
    bool eof = false;
    bool done = false;

    ~Impl() {
        for (Track& t : tracks) {
            av_channel_layout_uninit(&t.swrLayout);
        }
    }

    void setUpConverter(Track& t, const AVFrame& f) {
        AVChannelLayout layout{};
        if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels <= 0) {
            av_channel_layout_default(&layout, std::max(f.ch_layout.nb_channels, 1));
        } else {
            av::check(av_channel_layout_copy(&layout, &f.ch_layout),
                      "The sound couldn't be converted");
        }
        if (t.swr && t.swrRate == f.sample_rate && t.swrFormat == f.format &&
            av_channel_layout_compare(&layout, &t.swrLayout) == 0) {
            av_channel_layout_uninit(&layout);
            return;
        }
        av_channel_layout_uninit(&t.swrLayout);
        t.swrLayout = layout;
        t.swrRate = f.sample_rate;
        t.swrFormat = f.format;
        t.swr.reset();
        t.resampler.reset();

        // Several channels are mixed down before the rate changes, so that only one channel goes
        // through the resampling filter (the converter would otherwise filter each channel and
        // mix afterwards, which costs as many filters as there are channels).
        const int channels = t.swrLayout.nb_channels;
        const bool separateResampler = channels > 1 && f.sample_rate != kSampleRate;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        av::check(swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT,
                                      separateResampler ? f.sample_rate : kSampleRate, &t.swrLayout,
                                      static_cast<AVSampleFormat>(f.format), f.sample_rate, 0,
                                      nullptr),
                  "The sound couldn't be converted");
        t.swr.reset(raw);
        // Equal weights: mono is the average of the channels.
        std::vector<double> matrix(static_cast<size_t>(channels), 1.0 / channels);
        av::check(swr_set_matrix(raw, matrix.data(), channels), "The sound couldn't be converted");
        av::check(swr_init(raw), "The sound couldn't be converted");
        if (separateResampler) {
            SwrContext* resampler = nullptr;
            av::check(swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, &mono,
                                          AV_SAMPLE_FMT_FLT, f.sample_rate, 0, nullptr),
                      "The sound couldn't be converted");
            t.resampler.reset(resampler);
            av::check(swr_init(resampler), "The sound couldn't be converted");
        }
    }

    // Runs one converter over `inSamples` frames of `in` (null drains it) into the front of
    // `into`, which grows as needed; returns the count of samples put there.
    int runConverter(SwrContext* swr, const uint8_t* const* in, int inSamples,
                     std::vector<float>& into) {
        const int room = swr_get_out_samples(swr, inSamples) + 16;
        if (room <= 0) {
            return 0;
        }
        if (into.size() < static_cast<size_t>(room)) {
            into.resize(static_cast<size_t>(room));
        }
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(into.data())};
        const int got =
            swr_convert(swr, outPlanes, room, const_cast<const uint8_t**>(in), inSamples);
        if (got < 0) {
            av::fail("The sound couldn't be converted", got);
        }
        return got;
    }

    // Converts (or, with frame null, drains the converter of) one track and appends to its buffer.
    void convert(Track& t, const AVFrame* f) {
        if (!t.swr) {
            return;
        }
        const int inSamples = f != nullptr ? f->nb_samples : 0;
        int got = runConverter(t.swr.get(), f != nullptr ? f->extended_data : nullptr, inSamples,
                               converted);
        if (t.resampler) {
            // Mixed down at the track's rate; on draining, the first stage holds nothing back,
            // so its output (if any) goes in before the resampler itself is drained.
            if (got > 0) {
                const uint8_t* mixedPlanes[1] = {
                    reinterpret_cast<const uint8_t*>(converted.data())};
                got = runConverter(t.resampler.get(), mixedPlanes, got, resampled);
                t.buf.insert(t.buf.end(), resampled.begin(), resampled.begin() + got);
            }
            if (f != nullptr) {
                return;
            }
            got = runConverter(t.resampler.get(), nullptr, 0, resampled);
            t.buf.insert(t.buf.end(), resampled.begin(), resampled.begin() + got);
            return;
        }
        t.buf.insert(t.buf.end(), converted.begin(), converted.begin() + got);
    }

    void receiveFrames(Track& t) {
        while (true) {
            const int r = avcodec_receive_frame(t.codec.get(), frame.get());
            if (r < 0) {
                return; // EAGAIN, end of stream, or a broken frame: nothing more for now
            }
            if (!t.started) {
                t.started = true;
                std::int64_t start = 0;
                const int64_t pts = frame->best_effort_timestamp;
                if (pts != AV_NOPTS_VALUE) {
                    const double s =
                        static_cast<double>(pts) * av_q2d(t.stream->time_base) - baseSeconds;
                    if (std::isfinite(s) && s > 0.0) {
                        start = std::llround(s * kSampleRate);
                    }
                }
                t.bufStart = std::max(start, outPos);
            }
            setUpConverter(t, *frame);
            convert(t, frame.get());
            av_frame_unref(frame.get());
        }
    }

    void decode(Track& t, const AVPacket* p) {
        if (t.ended) {
            return;
        }
        if (avcodec_send_packet(t.codec.get(), p) < 0 && p != nullptr) {
            return; // a damaged packet is skipped, as players do
        }
        receiveFrames(t);
    }

    void finishTracks() {
        for (Track& t : tracks) {
            if (!t.ended) {
                decode(t, nullptr);
                if (t.swr) {
                    convert(t, nullptr);
                }
                t.ended = true;
            }
        }
    }

    // Mixes out every sample that no unfinished track can still add to. Returns the count.
    std::int64_t emit(std::vector<float>& out) {
        std::int64_t end = std::numeric_limits<std::int64_t>::max();
        bool anyOpen = false;
        std::int64_t lastEnd = outPos;
        for (const Track& t : tracks) {
            if (t.started) {
                lastEnd = std::max(lastEnd, t.end());
            }
            if (!t.ended) {
                anyOpen = true;
                end = std::min(end, t.started ? t.end() : outPos);
            }
        }
        if (!anyOpen) {
            end = lastEnd;
        }
        if (end <= outPos) {
            return 0;
        }
        const std::int64_t count = end - outPos;
        const size_t base = out.size();
        out.resize(base + static_cast<size_t>(count), 0.0f);
        for (Track& t : tracks) {
            if (!t.started) {
                continue;
            }
            const std::int64_t from = std::max(outPos, t.bufStart);
            const std::int64_t to = std::min(end, t.end());
            for (std::int64_t i = from; i < to; ++i) {
                out[base + static_cast<size_t>(i - outPos)] +=
                    t.buf[t.head + static_cast<size_t>(i - t.bufStart)];
            }
            const std::int64_t consumed = std::clamp<std::int64_t>(
                end - t.bufStart, 0, static_cast<std::int64_t>(t.buf.size() - t.head));
            t.drop(static_cast<size_t>(consumed));
            if (t.bufStart < end) {
                t.bufStart = end; // a track that starts later keeps its place on the timeline
            }
        }
        outPos = end;
        return count;
    }
};

AudioMixReader::AudioMixReader(const std::filesystem::path& file)
    : m_impl(std::make_unique<Impl>()) {
    Impl& d = *m_impl;
    d.input = av::openInput(file);
    if (d.input->start_time != AV_NOPTS_VALUE && d.input->start_time > 0) {
        d.baseSeconds = static_cast<double>(d.input->start_time) / AV_TIME_BASE;
    }
    d.trackOfStream.assign(d.input->nb_streams, -1);
    for (unsigned i = 0; i < d.input->nb_streams; ++i) {
        AVStream* stream = d.input->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            stream->discard = AVDISCARD_ALL;
            continue;
        }
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        if (decoder == nullptr) {
            throw MediaError(MediaError::Kind::noAudio, "No decoder for an audio track.");
        }
        Track t;
        t.stream = stream;
        t.codec.reset(avcodec_alloc_context3(decoder));
        if (!t.codec || avcodec_parameters_to_context(t.codec.get(), stream->codecpar) < 0 ||
            avcodec_open2(t.codec.get(), decoder, nullptr) < 0) {
            throw MediaError(MediaError::Kind::noAudio, "An audio track's decoder couldn't start.");
        }
        t.codec->pkt_timebase = stream->time_base;
        d.trackOfStream[i] = static_cast<int>(d.tracks.size());
        d.tracks.push_back(std::move(t));
    }
    if (d.tracks.empty()) {
        throw MediaError(MediaError::Kind::noAudio, "The file has no audio track.");
    }
}

AudioMixReader::~AudioMixReader() = default;

int AudioMixReader::trackCount() const noexcept {
    return static_cast<int>(m_impl->tracks.size());
}

std::int64_t AudioMixReader::position() const noexcept {
    return m_impl->outPos;
}

bool AudioMixReader::read(std::vector<float>& out) {
    Impl& d = *m_impl;
    while (!d.done) {
        if (d.emit(out) > 0) {
            return true;
        }
        if (d.eof) {
            d.finishTracks();
            d.done = true;
            return d.emit(out) > 0;
        }
        const int r = av_read_frame(d.input.get(), d.packet.get());
        if (r == AVERROR_EOF) {
            d.eof = true;
            continue;
        }
        if (r == AVERROR(EAGAIN)) {
            continue;
        }
        if (r < 0) {
            av::fail("The file couldn't be read", r);
        }
        const int index = d.packet->stream_index;
        if (index >= 0 && static_cast<size_t>(index) < d.trackOfStream.size() &&
            d.trackOfStream[static_cast<size_t>(index)] >= 0) {
            d.decode(d.tracks[static_cast<size_t>(d.trackOfStream[static_cast<size_t>(index)])],
                     d.packet.get());
        }
        av_packet_unref(d.packet.get());
    }
    return false;
}

std::vector<float> decodeAudio(const std::filesystem::path& file) {
    AudioMixReader reader(file);
    std::vector<float> all;
    while (reader.read(all)) {
    }
    return all;
}

} // namespace calmora::media
