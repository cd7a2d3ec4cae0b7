/*
 * Renders the sound of a source into a cleaned temporary file, and exports that file as WAV, M4A
 * or a video with its sound replaced. Rendering takes samples from the mix reader, passes them hop
 * by hop through an optional denoiser, drops the denoiser's delay, and applies the voice chain to
 * each block on its way to the file. Exports read the cleaned file back, so a render has to finish
 * first. Guards remove unfinished output when a step throws. Failures worded for the user leave as
 * CleanError, other media failures as MediaError.
 */
#include "cleaner/file_cleaner.h"

#include "cleaner/temp_files.h"
#include "platform/media/audio_file_writer.h"
#include "platform/media/audio_mix_reader.h"
#include "platform/media/media_error.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace calmora {

namespace {

using media::MediaError;

// Turns the media layer's own failures into the sentence of the operation; platform failures
// pass on unchanged.
[[noreturn]] void rethrowAs(const MediaError& error, const char* unsupportedSentence,
                            const char* noAudioSentence) {
    // A null sentence means the operation has no wording for that kind, so the error falls through
    // to the plain rethrow.
    if (error.kind() == MediaError::Kind::unsupported && unsupportedSentence != nullptr) {
        throw CleanError(unsupportedSentence);
    }
    if (error.kind() == MediaError::Kind::noAudio && noAudioSentence != nullptr) {
        throw CleanError(noAudioSentence);
    }
    throw error;
}

// Holds the destroy function of the DspApi in use, so a handle made by a test double is also
// released by it.
template <typename Handle> struct HandleDeleter {
    void (*destroy)(Handle*) = nullptr;
    void operator()(Handle* h) const noexcept {
        if (h != nullptr && destroy != nullptr) {
            destroy(h);
        }
    }
};
using DenoiserPtr = std::unique_ptr<cdsp_handle, HandleDeleter<cdsp_handle>>;
using VoiceFxPtr = std::unique_ptr<cfx_handle, HandleDeleter<cfx_handle>>;

// The cleaned samples on their way into the temporary file: the voice chain runs over each block
// of at least one second just before it is written.
class CleanWriter {
public:
    CleanWriter(const std::filesystem::path& file, cfx_handle* fx, const VoiceFxApi& api)
        : m_fx(fx), m_api(api) {
        // The file sits in an optional so that it can be opened here, inside the try, where its
        // failure can be translated.
        try {
            m_file.emplace(file, media::AudioFileType::cafFloat);
        } catch (const MediaError& e) {
            rethrowAs(e, CleanError::kCantWriteFormat, nullptr);
        }
        // A chunk is flushed once it reaches kChunkSamples, so it can overshoot by part of a hop;
        // the extra room avoids a reallocation for that.
        m_chunk.reserve(FileCleaner::kChunkSamples + FileCleaner::kPlainHop * 4);
    }

    std::vector<float>& chunk() noexcept { return m_chunk; }
    std::int64_t written() const noexcept { return m_written; }

    // The voice chain changes the samples in place, so it has to run before the write. A flush
    // moves the chunk's size into m_written, leaving their sum unchanged; runHops relies on that
    // sum to limit the output.
    void flush() {
        if (m_chunk.empty()) {
            return;
        }
        m_api.process(m_fx, m_chunk.data(), static_cast<unsigned>(m_chunk.size()));
        m_file->write(m_chunk.data(), m_chunk.size());
        m_written += static_cast<std::int64_t>(m_chunk.size());
        m_chunk.clear();
    }

    // Does not flush: samples still in the chunk must be flushed before this call.
    void complete() { m_file->finish(); }

private:
    // Must outlive the writer; renderInto declares the handle first, so it is destroyed last.
    cfx_handle* m_fx; // borrowed
    VoiceFxApi m_api;
    std::optional<media::AudioFileWriter> m_file;
    std::vector<float> m_chunk;
    std::int64_t m_written = 0;
};

void renderInto(const FileCleaner::Source& source, const std::filesystem::path& destination,
                std::optional<float> attenuationDb, const CalmoraVoiceParams& voice,
                const CancelFlag& cancel, const FileCleaner::Progress& progress,
                const DspApi& dsp) {
    std::optional<media::AudioMixReader> reader;
    try {
        reader.emplace(source.url);
    } catch (const MediaError& e) {
        rethrowAs(e, CleanError::kUnreadableSound, CleanError::kUnreadableSound);
    }

    // Stays null without an attenuation; the hops are then copied unchanged and only the voice
    // chain works on the sound.
    DenoiserPtr denoiser(nullptr, {dsp.denoiser.destroy});
    if (attenuationDb) {
        denoiser.reset(dsp.denoiser.create(*attenuationDb));
        if (!denoiser) {
            throw CleanError(CleanError::kModelFailed);
        }
    }
    VoiceFxPtr fx(dsp.voice.create(static_cast<float>(FileCleaner::kSampleRate)),
                  {dsp.voice.destroy});
    if (!fx) {
        throw CleanError(CleanError::kModelFailed);
    }
    dsp.voice.setParams(fx.get(), &voice);
    dsp.voice.reset(fx.get());

    CleanWriter writer(destination, fx.get(), dsp.voice);

    std::size_t hop = FileCleaner::kPlainHop;
    std::size_t latency = 0;
    if (denoiser) {
        hop = dsp.denoiser.frameLength(denoiser.get());
        latency = dsp.denoiser.latencySamples(denoiser.get());
        // A hop of zero would keep the loop in runHops from ever advancing.
        if (hop == 0) {
            throw CleanError(CleanError::kModelFailed);
        }
    }
    // Output samples still to be dropped so that the result lines up with the input. With a hop of
    // 480 and a latency of 1000, two hops are dropped whole, the third loses its first 40 samples,
    // and later hops are kept from their start.
    std::size_t skip = latency;
    std::int64_t framesRead = 0;
    const double durationSamples = source.duration * FileCleaner::kSampleRate;
    // NaN is tested apart because std::max would hand it on. The floor of 1 keeps the progress
    // division valid for an empty or unknown duration.
    const double expected = std::isnan(durationSamples) ? 1.0 : std::max(durationSamples, 1.0);
    std::vector<float> pending;
    pending.reserve(65536);
    std::vector<float> frame(hop, 0.0f);

    // Runs every whole hop of the pending input, then trims what the hops consumed.
    const auto runHops = [&] {
        std::size_t consumed = 0;
        // An incomplete hop stays in pending and is joined by the next read.
        while (pending.size() - consumed >= hop) {
            const float* in = pending.data() + consumed;
            if (denoiser) {
                dsp.denoiser.processFrame(denoiser.get(), in, frame.data());
            } else {
                std::copy(in, in + hop, frame.begin());
            }
            consumed += hop;
            if (skip >= hop) {
                skip -= hop; // still inside the denoiser's delay
                continue;
            }
            std::vector<float>& chunk = writer.chunk();
            // Never more than was read: the zero tail only pushes the last real samples out.
            const std::int64_t room =
                framesRead - writer.written() - static_cast<std::int64_t>(chunk.size());
            // Keeps the output as long as the input. With 1000 samples read, hop 480 and latency
            // 480, the output hops add 480, 480 and then only the 40 that are left.
            if (room > 0) {
                const std::size_t end = std::min<std::size_t>(
                    hop, skip + static_cast<std::size_t>(
                                    std::min<std::int64_t>(room, static_cast<std::int64_t>(hop))));
                chunk.insert(chunk.end(), frame.begin() + static_cast<std::ptrdiff_t>(skip),
                             frame.begin() + static_cast<std::ptrdiff_t>(end));
                if (chunk.size() >= FileCleaner::kChunkSamples) {
                    writer.flush();
                }
            }
            skip = 0;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    };

    // Cancellation is noticed between reads, so a block already read is processed to its end
    // first.
    while (true) {
        if (cancel.isCancelled()) {
            throw CancelledError();
        }
        const std::size_t before = pending.size();
        if (!reader->read(pending)) {
            break;
        }
        // Counts real input only; the zero tail added later must stay out of it, since it limits
        // the output length.
        framesRead += static_cast<std::int64_t>(pending.size() - before);
        // A float file may hold NaN or infinities: they count as silence, so that neither the
        // denoiser nor the voice chain, nor the file when both stand aside, carries them on.
        for (auto it = pending.begin() + static_cast<std::ptrdiff_t>(before); it != pending.end();
             ++it) {
            if (!std::isfinite(*it)) *it = 0.0f;
        }
        runHops();
        if (progress) {
            // Capped at 0.99 because the tail and the closing of the file are still to come, and
            // the duration may be too short or unknown.
            progress(std::min(static_cast<double>(framesRead) / expected, 0.99));
        }
    }
    // Catches a cancel set during the last read. One set after this point no longer stops the run.
    if (cancel.isCancelled()) {
        throw CancelledError();
    }
    // The latency's worth of zeros pushes out the delayed samples, and one more hop makes up for
    // the incomplete hop that may remain unprocessed.
    pending.insert(pending.end(), latency + hop, 0.0f);
    runHops();
    writer.flush();
    writer.complete();
    if (progress) {
        progress(1.0);
    }
}

// Writes into a new file beside the destination and renames it onto the destination once
// complete; a failure removes the staged file and leaves the destination as it was.
template <typename WriteFn>
void writeStaged(const std::filesystem::path& destination, WriteFn&& writeTo) {
    // Staging in the destination's own folder keeps the rename within one file system. A bare file
    // name has an empty parent, hence the dot.
    const std::filesystem::path dir =
        destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    const std::filesystem::path staged =
        dir / (".calmora-export-" + temp_files::newUuid() + ".part");
    temp_files::createNewFile(staged);
    // Set up only after the creation succeeded, so a failed creation never removes a file that
    // this call did not make.
    temp_files::RemoveGuard guard(staged);
    writeTo(staged);
    std::filesystem::rename(staged, destination);
    // Comes after the rename, so that a failing rename still removes the staged file.
    guard.release();
}

// Compares the files rather than the path text, and runs before anything is created, because the
// final rename would replace an input.
void refuseOverwrite(const std::filesystem::path& destination,
                     std::initializer_list<const std::filesystem::path*> inputs) {
    for (const std::filesystem::path* input : inputs) {
        if (temp_files::sameFile(destination, *input)) {
            throw CleanError(CleanError::kExportOntoSource);
        }
    }
}

void transcode(const std::filesystem::path& cleaned, const std::filesystem::path& file,
               media::AudioFileType type) {
    try {
        media::AudioMixReader reader(cleaned);
        media::AudioFileWriter writer(file, type);
        std::vector<float> block;
        block.reserve(65536);
        while (reader.read(block)) {
            // Gathers small reads into larger writes: two reads of 40000 samples go out as one
            // block of 80000. The remainder is written after the loop.
            if (block.size() >= 65536) {
                writer.write(block.data(), block.size());
                block.clear();
            }
        }
        writer.write(block.data(), block.size());
        writer.finish();
    } catch (const MediaError& e) {
        rethrowAs(e, CleanError::kCantWriteFormat, nullptr);
    }
}

} // namespace

std::string_view FileCleaner::rawValue(ExportFormat format) {
    switch (format) {
    case ExportFormat::video:
        return "video";
    case ExportFormat::m4a:
        return "m4a";
    case ExportFormat::wav:
        return "wav";
    }
    // Reached only by a value outside the enumerators.
    return "wav";
}

// Inverts rawValue by trying each format; the match is exact, so "WAV" gives nullopt.
std::optional<FileCleaner::ExportFormat> FileCleaner::exportFormat(std::string_view raw) {
    for (const ExportFormat f : kAllExportFormats) {
        if (rawValue(f) == raw) {
            return f;
        }
    }
    return std::nullopt;
}

// Rises exponentially from 6 dB at strength 0 to 100 dB at 1, with 0.5 giving about 24.5 dB. NaN
// counts as 0, since clamp would let it through.
float FileCleaner::attenuationForStrength(double strength) {
    const double s = std::isnan(strength) ? 0.0 : std::clamp(strength, 0.0, 1.0);
    return static_cast<float>(6.0 * std::pow(100.0 / 6.0, s));
}

// Only makes up a name; render creates the file.
std::filesystem::path FileCleaner::temporaryCleanedPath() {
    return std::filesystem::temp_directory_path() /
           ("calmora-clean-" + temp_files::newUuid() + ".caf");
}

void FileCleaner::render(const Source& source, const std::filesystem::path& destination,
                         std::optional<float> attenuationDb, const CalmoraVoiceParams& voice,
                         const CancelFlag& cancel, const Progress& progress, const DspApi& dsp) {
    // The destination is a fresh name in a shared folder: create it ourselves, exclusively and
    // private, before the media layer opens it.
    temp_files::createPrivateFile(destination);
    temp_files::RemoveGuard guard(destination);
    renderInto(source, destination, attenuationDb, voice, cancel, progress, dsp);
    guard.release();
}

void FileCleaner::write(ExportFormat format, const Source& source,
                        const std::filesystem::path& cleaned,
                        const std::filesystem::path& destination) {
    refuseOverwrite(destination, {&source.url, &cleaned});
    switch (format) {
    case ExportFormat::wav:
        convertToWAV(cleaned, destination);
        return;
    case ExportFormat::m4a:
        exportM4A(cleaned, destination);
        return;
    case ExportFormat::video:
        break;
    }

    const std::filesystem::path sound =
        std::filesystem::temp_directory_path() / ("calmora-" + temp_files::newUuid() + ".m4a");
    temp_files::createPrivateFile(sound);
    // Never released, so the intermediate sound is removed after success as well. It has to stay
    // until the composition is written.
    temp_files::RemoveGuard soundGuard(sound);
    transcode(cleaned, sound, media::AudioFileType::m4aAac);
    const media::Composition composition = videoWithAudio(source.url, sound);
    // Taken from the destination, because the staged file ends in ".part".
    const media::VideoFileType type =
        media::videoFileTypeForExtension(destination.extension().string());

    writeStaged(destination, [&](const std::filesystem::path& staged) {
        try {
            media::writeComposition(composition, staged, type, media::VideoEncoding::passThrough);
            return;
        } catch (const MediaError&) {
            // Copying failed (typically a video codec the container cannot hold): encode the
            // video again instead, into a fresh file.
        }
        // Empties what the failed copy left while keeping the same staged file, which the guard
        // already covers.
        std::filesystem::resize_file(staged, 0);
        try {
            media::writeComposition(composition, staged, type, media::VideoEncoding::reencode);
        } catch (const MediaError& e) {
            rethrowAs(e, CleanError::kCantWriteFormat, nullptr);
        }
    });
}

void FileCleaner::convertToWAV(const std::filesystem::path& cleaned,
                               const std::filesystem::path& destination) {
    // Checked here too, as this can be called without going through write; the source is not known
    // here.
    refuseOverwrite(destination, {&cleaned});
    writeStaged(destination, [&](const std::filesystem::path& staged) {
        transcode(cleaned, staged, media::AudioFileType::wavPcm24);
    });
}

void FileCleaner::exportM4A(const std::filesystem::path& cleaned,
                            const std::filesystem::path& destination) {
    refuseOverwrite(destination, {&cleaned});
    writeStaged(destination, [&](const std::filesystem::path& staged) {
        transcode(cleaned, staged, media::AudioFileType::m4aAac);
    });
}

// Translates no errors: what the media layer throws reaches the caller unchanged.
media::Composition FileCleaner::videoWithAudio(const std::filesystem::path& video,
                                               const std::filesystem::path& audio) {
    return media::composeVideoWithAudio(video, audio);
}

} // namespace calmora
