// The live engine: lifecycle, capture callback, DSP thread and bridge callback.
//
// Three threads meet here. The capture unit's thread runs InputCallback (mono mix -> inputRing,
// wakes the DSP thread); the DSP thread drains inputRing, converts to 48 kHz when the microphone
// runs at another rate, and runs denoiser + crossfade + voice chain hop by hop into outputRing;
// the bridge unit's thread runs OutputCallback, which reads outputRing through the
// drift-compensating reader. Start, stop and destroy run on the application's engine queue under
// `mutex`; none of the real-time threads ever takes it.
#include "engine/calmora_engine.h"

#include "engine/channel_mixer.h"
#include "engine/devices.h"
#include "engine/drift_reader.h"
#include "engine/engine_denoiser.h"
#include "engine/engine_message.h"
#include "engine/engine_testing.h"
#include "engine/spsc_ring.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/sample_rate_converter.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace audio = calmora::audio;

namespace {

constexpr double kEngineRateHz = 48000.0;
constexpr std::uint32_t kMaxCycleFrames = 4096;
constexpr std::uint32_t kMaxInputChannels = 16;
constexpr std::uint32_t kDeviceBufferFrames = 256;
constexpr std::size_t kInputRingSize = 65536;
constexpr std::size_t kOutputRingSize = 32768;
constexpr std::size_t kStagingSize = 16384;
constexpr std::size_t kResampledSize = 32768;
constexpr float kSilenceDb = -120.0f;
constexpr double kMeterFallDbPerSecond = 24.0;
// The DSP thread wakes at least this often even when no capture callback signals it.
constexpr long kDspWaitNs = 20'000'000;

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// What the DSP thread works with: sized when the engine starts, released when the thread ends.
struct DspBuffers {
    std::vector<float> drain;     // one chunk popped from inputRing
    std::vector<float> resampled; // one conversion's output
    std::vector<float> pending;   // 48 kHz signal not yet cut into hops (fixed capacity)
    std::size_t pendingLength = 0;
    std::size_t consumed = 0;
    std::vector<float> delay; // dry path, latencySamples long
    std::size_t delayPosition = 0;
    std::vector<float> frame, denoised, output;
    float previousGain = 1.0f;
    double meterFallDb = 0.0; // per hop
};

} // namespace

struct CalmoraEngine {
    const calmora::EngineDenoiserApi* denoiserApi = nullptr;
    void* denoiser = nullptr;
    cfx_handle* voiceFx = nullptr;
    std::uint64_t frameLength = 480;
    std::uint64_t latencySamples = 1440;
    std::atomic<bool> denoiseEnabled{true};
    std::mutex mutex;
    std::atomic<bool> running{false};

    std::shared_ptr<audio::AudioSystem> system; // held while units exist
    std::unique_ptr<audio::IoUnit> captureUnit;
    std::unique_ptr<audio::IoUnit> playbackUnit;
    audio::DeviceId inputDeviceId = 0;
    double inputSampleRate = kEngineRateHz;
    std::uint32_t inputChannels = 1;
    std::vector<float> channelStorage; // inputChannels x 4,096
    std::array<float*, kMaxInputChannels> channelBuffers{};
    std::vector<float> monoBuffer = std::vector<float>(kMaxCycleFrames);
    calmora::ChannelMixer mixer;

    calmora::SpscRing inputRing{kInputRingSize};
    calmora::SpscRing outputRing{kOutputRingSize};
    sem_t semaphore{};
    std::thread dspThread;
    std::atomic<bool> dspRunning{false};

    std::unique_ptr<audio::SampleRateConverter> resampler;
    std::vector<float> staging = std::vector<float>(kStagingSize);
    std::uint32_t stagedCount = 0;
    std::uint32_t stagedConsumed = 0;

    calmora::DriftReader driftReader;
    std::atomic<std::uint32_t> bufferTarget{0};
    std::atomic<float> inputLevelDb{kSilenceDb};
    std::atomic<float> outputLevelDb{kSilenceDb};
    std::atomic<std::uint64_t> inputCallbackCount{0};
    std::atomic<std::uint64_t> underrunCount{0};
    std::atomic<std::uint64_t> dspPasses{0};
};

namespace {

// ---- capture ---------------------------------------------------------------------------------

// [RT, capture thread]
audio::Status InputCallback(void* context, std::uint32_t frames) {
    auto* e = static_cast<CalmoraEngine*>(context);
    if (frames > kMaxCycleFrames) {
        return audio::kStatusOk; // cannot hold it: not rendered, not counted, no wake-up
    }
    const audio::Status status =
        e->captureUnit->render(e->channelBuffers.data(), e->inputChannels, frames);
    if (status != audio::kStatusOk) {
        return status;
    }
    const float peak =
        e->mixer.mix(e->channelBuffers.data(), e->inputChannels, frames, e->monoBuffer.data());
    e->inputRing.push(e->monoBuffer.data(), frames);
    const double fallDb = kMeterFallDbPerSecond * frames / e->inputSampleRate;
    e->inputLevelDb.store(
        calmora::meterStep(e->inputLevelDb.load(std::memory_order_relaxed), peak, fallDb),
        std::memory_order_relaxed);
    e->inputCallbackCount.fetch_add(1, std::memory_order_relaxed);
    sem_post(&e->semaphore);
    return audio::kStatusOk;
}

// [RT, DSP thread] Hands the staged samples to the resampler; 'csNo' once they are used up, so
// that the converter returns what it could make of them and keeps the rest for the next chunk.
audio::Status ConverterInput(void* context, const float*& data, std::uint32_t& frames,
                             std::uint32_t maxFrames) {
    auto* e = static_cast<CalmoraEngine*>(context);
    if (e->stagedConsumed == e->stagedCount) {
        frames = 0;
        return audio::kStatusNoMoreInputNow;
    }
    const std::uint32_t k = std::min(maxFrames, e->stagedCount - e->stagedConsumed);
    data = e->staging.data() + e->stagedConsumed;
    e->stagedConsumed += k;
    frames = k;
    return audio::kStatusOk;
}

// ---- DSP thread ------------------------------------------------------------------------------

// [RT, DSP thread] Moves the samples not yet consumed to the front of `pending`.
void compactPending(DspBuffers& b) {
    std::memmove(b.pending.data(), b.pending.data() + b.consumed,
                 (b.pendingLength - b.consumed) * sizeof(float));
    b.pendingLength -= b.consumed;
    b.consumed = 0;
}

void appendPending(DspBuffers& b, const float* samples, std::size_t n) {
    if (b.pendingLength + n > b.pending.size() && b.consumed > 0) {
        compactPending(b);
    }
    // Sized for a full input ring at the lowest rate; beyond that (a stalled thread at an exotic
    // rate) the newest samples are dropped, as the rings do.
    const std::size_t k = std::min(n, b.pending.size() - b.pendingLength);
    std::copy_n(samples, k, b.pending.data() + b.pendingLength);
    b.pendingLength += k;
}

// [RT, DSP thread] Denoiser on every hop; the output fades between the denoised signal and the dry
// signal delayed by exactly the denoiser's latency, so switching never jumps or echoes.
void processHop(CalmoraEngine* e, DspBuffers& b) {
    const auto hop = static_cast<std::size_t>(e->frameLength);
    std::copy_n(b.pending.data() + b.consumed, hop, b.frame.data());
    e->denoiserApi->processFrame(e->denoiser, b.frame.data(), b.denoised.data());

    const float target = e->denoiseEnabled.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
    const float previous = b.previousGain;
    const auto hopF = static_cast<float>(hop);
    const std::size_t delayLength = b.delay.size();
    for (std::size_t j = 1; j <= hop; ++j) {
        const float w = previous + (target - previous) * (static_cast<float>(j) / hopF);
        const float dry = b.delay[b.delayPosition];
        b.delay[b.delayPosition] = b.frame[j - 1];
        b.delayPosition = b.delayPosition + 1 == delayLength ? 0 : b.delayPosition + 1;
        const float mixed = w * b.denoised[j - 1] + (1.0f - w) * dry;
        b.output[j - 1] = std::clamp(mixed, -1.0f, 1.0f);
    }
    b.previousGain = target;

    if (e->voiceFx != nullptr) {
        cfx_process(e->voiceFx, b.output.data(), static_cast<unsigned>(hop));
    }
    float peak = 0.0f;
    for (std::size_t i = 0; i < hop; ++i) {
        peak = std::max(peak, std::fabs(b.output[i]));
    }
    e->outputRing.push(b.output.data(), hop);
    e->outputLevelDb.store(
        calmora::meterStep(e->outputLevelDb.load(std::memory_order_relaxed), peak, b.meterFallDb),
        std::memory_order_relaxed);
}

// [RT, DSP thread] One wake-up: drain, convert, run every complete hop, compact.
void runDspPass(CalmoraEngine* e, DspBuffers& b) {
    for (;;) {
        const std::size_t n = e->inputRing.pop(b.drain.data(), b.drain.size());
        if (n == 0) {
            break;
        }
        if (!e->resampler) {
            appendPending(b, b.drain.data(), n);
            continue;
        }
        std::copy_n(b.drain.data(), n, e->staging.data());
        e->stagedCount = static_cast<std::uint32_t>(n);
        e->stagedConsumed = 0;
        for (;;) {
            auto frames = static_cast<std::uint32_t>(b.resampled.size());
            const audio::Status status =
                e->resampler->fill(b.resampled.data(), frames, ConverterInput, e);
            appendPending(b, b.resampled.data(), frames);
            if (frames == 0 || status != audio::kStatusOk) {
                break;
            }
        }
    }

    const auto hop = static_cast<std::size_t>(e->frameLength);
    std::uint64_t produced = 0;
    while (b.pendingLength - b.consumed >= hop) {
        processHop(e, b);
        b.consumed += hop;
        produced += hop;
    }
    e->driftReader.noteBurst(produced);

    if (b.consumed > 0 && 2 * b.consumed >= b.pendingLength) {
        compactPending(b);
    }
}

// The highest scheduling class this process may use: real-time FIFO (else round-robin) at a
// moderate priority within the process's real-time limit; silently the normal class otherwise.
void raiseDspPriority() {
    int priority = 10;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > 0 && static_cast<rlim_t>(priority) > limit.rlim_cur) {
        priority = static_cast<int>(limit.rlim_cur);
    }
    for (const int policy : {SCHED_FIFO, SCHED_RR}) {
        sched_param param{};
        param.sched_priority =
            std::clamp(priority, sched_get_priority_min(policy), sched_get_priority_max(policy));
        if (pthread_setschedparam(pthread_self(), policy, &param) == 0) {
            return;
        }
    }
}

// Denormal inputs and results flush to zero on this thread: decaying filter and network states
// would otherwise slow the hops down by orders of magnitude.
void flushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040u); // FTZ | DAZ
#elif defined(__aarch64__)
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    asm volatile("msr fpcr, %0" ::"r"(fpcr | (1ull << 24)));
#endif
}

void DspThread(CalmoraEngine* e, std::unique_ptr<DspBuffers> buffers) {
    pthread_setname_np(pthread_self(), "Calmora DSP");
    raiseDspPriority();
    flushDenormals();
    if (!e->dspRunning.load(std::memory_order_acquire)) {
        return;
    }
    DspBuffers& b = *buffers;
    b.previousGain = e->denoiseEnabled.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
    do {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += kDspWaitNs;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        sem_clockwait(&e->semaphore, CLOCK_MONOTONIC, &deadline); // signal or timeout
        runDspPass(e, b);
        e->dspPasses.fetch_add(1, std::memory_order_release);
    } while (e->dspRunning.load(std::memory_order_acquire));
}

std::unique_ptr<DspBuffers> makeDspBuffers(const CalmoraEngine* e) {
    auto b = std::make_unique<DspBuffers>();
    const auto hop = static_cast<std::size_t>(e->frameLength);
    b->drain.assign(kMaxCycleFrames, 0.0f);
    b->resampled.assign(kResampledSize, 0.0f);
    // A full input ring converted to 48 kHz, plus one conversion and a hop of tail.
    const double ratio = std::max(1.0, kEngineRateHz / std::max(e->inputSampleRate, 8000.0));
    b->pending.assign(static_cast<std::size_t>(std::ceil(kInputRingSize * ratio)) + kResampledSize +
                          2 * hop,
                      0.0f);
    b->delay.assign(std::max<std::size_t>(static_cast<std::size_t>(e->latencySamples), 1), 0.0f);
    b->frame.assign(hop, 0.0f);
    b->denoised.assign(hop, 0.0f);
    b->output.assign(hop, 0.0f);
    b->meterFallDb = static_cast<double>(hop) / kEngineRateHz * kMeterFallDbPerSecond;
    return b;
}

// ---- bridge ----------------------------------------------------------------------------------

// [RT, bridge thread]
audio::Status OutputCallback(void* context, float* const* channels, std::uint32_t channelCount,
                             std::uint32_t frames, audio::RenderFlags& flags) {
    auto* e = static_cast<CalmoraEngine*>(context);
    const std::uint32_t n = std::min(frames, kMaxCycleFrames);
    std::uint64_t underruns = 0;
    std::size_t realSamples = 0;
    e->driftReader.pull(e->outputRing, channels[0], n, underruns, &realSamples);
    // The device's buffer holds garbage beyond what the reader served: play silence there.
    std::fill(channels[0] + n, channels[0] + frames, 0.0f);
    for (std::uint32_t c = 1; c < channelCount; ++c) {
        std::copy_n(channels[0], frames, channels[c]);
    }
    if (realSamples == 0) {
        flags.outputIsSilence = true;
    }
    if (underruns != 0) {
        e->underrunCount.fetch_add(underruns, std::memory_order_relaxed);
    }
    e->bufferTarget.store(static_cast<std::uint32_t>(e->driftReader.bufferTarget()),
                          std::memory_order_relaxed);
    return audio::kStatusOk;
}

// ---- lifecycle -------------------------------------------------------------------------------

void disposeUnit(std::unique_ptr<audio::IoUnit>& unit) {
    if (unit) {
        unit->stop();
        unit->uninitialise();
        unit.reset();
    }
}

// The caller holds `mutex`. Undoes everything a start built, in an order that keeps every
// callback out of the rings before they are reset.
void StopLocked(CalmoraEngine* e) {
    if (e->captureUnit) {
        e->captureUnit->stop();
    }
    if (e->playbackUnit) {
        e->playbackUnit->stop();
    }
    if (e->dspRunning.exchange(false, std::memory_order_acq_rel)) {
        sem_post(&e->semaphore);
    }
    if (e->dspThread.joinable()) {
        e->dspThread.join();
    }
    disposeUnit(e->captureUnit);
    disposeUnit(e->playbackUnit);
    if (e->inputDeviceId != 0) {
        calmora::WatchInputDevice(e->inputDeviceId, false);
        e->inputDeviceId = 0;
    }
    e->resampler.reset();
    e->system.reset();
    e->inputRing.reset();
    e->outputRing.reset();
    e->driftReader.reset();
    e->inputLevelDb.store(kSilenceDb, std::memory_order_relaxed);
    e->outputLevelDb.store(kSilenceDb, std::memory_order_relaxed);
    e->running.store(false, std::memory_order_release);
}

// The start sequence; the caller holds `mutex` and has run StopLocked. On failure returns the
// result with the message written; the caller undoes the partial work.
int StartLocked(CalmoraEngine* e, audio::DeviceId input, audio::DeviceId bridge, char* message,
                int size) {
    const auto fail = [&](const char* text, audio::Status status) {
        calmora::setEngineMessage(message, size, text, status);
        return status != audio::kStatusOk ? static_cast<int>(status) : -1;
    };
    if (input == 0) {
        return fail("No microphone selected", audio::kStatusOk);
    }
    if (bridge == 0) {
        return fail("The Calmora audio driver isn't loaded", audio::kStatusOk);
    }
    e->system = audio::currentAudioSystem();

    // Capture unit from the microphone.
    if (e->system->createUnit(audio::UnitKind::Capture, e->captureUnit) != audio::kStatusOk ||
        !e->captureUnit) {
        return fail("Couldn't create the capture unit", audio::kStatusOk);
    }
    audio::IoUnit& capture = *e->captureUnit;
    if (const audio::Status s = capture.setDevice(input); s != audio::kStatusOk) {
        return fail("Couldn't open the microphone", s);
    }
    capture.setBufferFrames(kDeviceBufferFrames); // a wish; the result does not matter
    audio::StreamFormat deviceFormat;
    if (const audio::Status s = capture.deviceFormat(deviceFormat);
        s != audio::kStatusOk || !(deviceFormat.sampleRate > 0.0) || deviceFormat.channels == 0) {
        return fail("Couldn't read the microphone format", s);
    }
    e->inputSampleRate = deviceFormat.sampleRate;
    e->inputChannels = std::min(deviceFormat.channels, kMaxInputChannels);
    {
        audio::Status s = capture.setClientFormat({e->inputSampleRate, e->inputChannels});
        if (s == audio::kStatusOk) {
            s = capture.setMaxFrames(kMaxCycleFrames);
        }
        if (s != audio::kStatusOk) {
            return fail("Couldn't configure the microphone", s);
        }
    }
    e->channelStorage.assign(static_cast<std::size_t>(e->inputChannels) * kMaxCycleFrames, 0.0f);
    e->channelBuffers.fill(nullptr);
    for (std::uint32_t c = 0; c < e->inputChannels; ++c) {
        e->channelBuffers[c] = e->channelStorage.data() + std::size_t{c} * kMaxCycleFrames;
    }
    e->mixer.reset();
    {
        audio::Status s = capture.setInputProc(InputCallback, e);
        if (s == audio::kStatusOk) {
            s = capture.initialise();
        }
        if (s != audio::kStatusOk) {
            return fail("Couldn't start the microphone", s);
        }
    }

    // Resampler, unless the microphone already runs at 48 kHz (within 0.5 Hz).
    if (std::fabs(e->inputSampleRate - kEngineRateHz) > 0.5) {
        if (const audio::Status s = audio::SampleRateConverter::create(
                e->inputSampleRate, kEngineRateHz, 1, e->resampler);
            s != audio::kStatusOk || !e->resampler) {
            e->resampler.reset();
            return fail("Couldn't create the resampler", s);
        }
    }

    // Playback unit into the bridge.
    if (e->system->createUnit(audio::UnitKind::Playback, e->playbackUnit) != audio::kStatusOk ||
        !e->playbackUnit) {
        return fail("Couldn't create the playback unit", audio::kStatusOk);
    }
    audio::IoUnit& playback = *e->playbackUnit;
    if (const audio::Status s = playback.setDevice(bridge); s != audio::kStatusOk) {
        return fail("Couldn't open the Calmora bridge device", s);
    }
    playback.setBufferFrames(kDeviceBufferFrames);
    {
        audio::Status s = playback.setClientFormat({kEngineRateHz, 1});
        if (s == audio::kStatusOk) {
            s = playback.setMaxFrames(kMaxCycleFrames);
        }
        if (s == audio::kStatusOk) {
            s = playback.setRenderProc(OutputCallback, e);
        }
        if (s == audio::kStatusOk) {
            s = playback.initialise();
        }
        if (s != audio::kStatusOk) {
            return fail("Couldn't configure the Calmora bridge device", s);
        }
    }

    e->inputRing.reset();
    e->outputRing.reset();
    e->driftReader.reset();

    try {
        auto buffers = makeDspBuffers(e);
        e->dspRunning.store(true, std::memory_order_release);
        e->dspThread = std::thread(DspThread, e, std::move(buffers));
    } catch (...) {
        e->dspRunning.store(false, std::memory_order_release);
        return fail("Couldn't start the audio processing thread", audio::kStatusOk);
    }

    if (const audio::Status s = playback.start(); s != audio::kStatusOk) {
        return fail("Couldn't start the Calmora bridge device", s);
    }
    if (const audio::Status s = capture.start(); s != audio::kStatusOk) {
        return fail("Couldn't start recording from the microphone", s);
    }

    e->inputDeviceId = input;
    calmora::WatchInputDevice(input, true);
    e->running.store(true, std::memory_order_release);
    return 0;
}

} // namespace

extern "C" {

CalmoraEngine* calmora_engine_create(void) {
    const calmora::EngineDenoiserApi& api = calmora::engineDenoiserApi();
    void* denoiser = api.create(100.0f);
    if (denoiser == nullptr) {
        return nullptr;
    }
    const std::size_t hop = api.frameLength(denoiser);
    CalmoraEngine* e = nullptr;
    if (hop > 0 && hop <= kMaxCycleFrames) { // a hop the DSP thread can cut
        try {
            e = new CalmoraEngine();
        } catch (...) {
            e = nullptr;
        }
    }
    if (e == nullptr) {
        api.destroy(denoiser);
        return nullptr;
    }
    e->denoiserApi = &api;
    e->denoiser = denoiser;
    e->frameLength = hop;
    e->latencySamples = api.latencySamples(denoiser);
    e->voiceFx = cfx_create(static_cast<float>(kEngineRateHz));
    if (sem_init(&e->semaphore, 0, 0) != 0) {
        cfx_destroy(e->voiceFx);
        api.destroy(denoiser);
        delete e;
        return nullptr;
    }
    return e;
}

void calmora_engine_destroy(CalmoraEngine* engine) {
    if (engine == nullptr) {
        return;
    }
    {
        std::lock_guard lock(engine->mutex);
        StopLocked(engine);
    }
    sem_destroy(&engine->semaphore);
    engine->denoiserApi->destroy(engine->denoiser);
    cfx_destroy(engine->voiceFx);
    delete engine;
}

int calmora_engine_start(CalmoraEngine* engine, uint32_t input, uint32_t bridge, char* message,
                         int size) {
    if (engine == nullptr) {
        return -1;
    }
    std::lock_guard lock(engine->mutex);
    StopLocked(engine);
    int result = -1;
    try {
        result = StartLocked(engine, input, bridge, message, size);
    } catch (...) {
        // Out of memory while building buffers: nothing may escape this boundary.
        calmora::setEngineMessage(message, size, "Couldn't start the microphone", 0);
        result = -1;
    }
    if (result != 0) {
        StopLocked(engine);
    }
    return result;
}

void calmora_engine_stop(CalmoraEngine* engine) {
    if (engine == nullptr) {
        return;
    }
    std::lock_guard lock(engine->mutex);
    StopLocked(engine);
}

void calmora_engine_set_denoise(CalmoraEngine* engine, bool enabled) {
    if (engine != nullptr) {
        engine->denoiseEnabled.store(enabled, std::memory_order_relaxed);
    }
}

void calmora_engine_set_attenuation_db(CalmoraEngine* engine, float attenLimDb) {
    if (engine != nullptr) {
        engine->denoiserApi->setAttenLim(engine->denoiser, attenLimDb);
    }
}

void calmora_engine_set_voice(CalmoraEngine* engine, CalmoraVoiceParams params) {
    if (engine != nullptr && engine->voiceFx != nullptr) {
        cfx_set_params(engine->voiceFx, &params);
    }
}

float calmora_engine_input_level_db(CalmoraEngine* engine) {
    if (engine == nullptr || !engine->running.load(std::memory_order_acquire)) {
        return kSilenceDb;
    }
    return engine->inputLevelDb.load(std::memory_order_relaxed);
}

float calmora_engine_output_level_db(CalmoraEngine* engine) {
    if (engine == nullptr || !engine->running.load(std::memory_order_acquire)) {
        return kSilenceDb;
    }
    return engine->outputLevelDb.load(std::memory_order_relaxed);
}

uint64_t calmora_engine_input_callbacks(CalmoraEngine* engine) {
    return engine != nullptr ? engine->inputCallbackCount.load(std::memory_order_relaxed) : 0;
}

int calmora_engine_latency_ms(CalmoraEngine* engine) {
    if (engine == nullptr || !engine->running.load(std::memory_order_acquire)) {
        return 0;
    }
    const double samples =
        static_cast<double>(engine->frameLength) + 256.0 +
        static_cast<double>(engine->latencySamples) +
        static_cast<double>(engine->bufferTarget.load(std::memory_order_relaxed)) + 512.0;
    return static_cast<int>(samples / kEngineRateHz * 1000.0 + 0.5);
}

} // extern "C"

namespace calmora::engine_testing {

bool waitForDspPass(CalmoraEngine* engine, int timeoutMs) {
    if (engine == nullptr || !engine->dspRunning.load(std::memory_order_acquire)) {
        return false;
    }
    // A pass that was under way may have drained before the caller's samples arrived: wait for
    // the end of the pass after it.
    const std::uint64_t start = engine->dspPasses.load(std::memory_order_acquire);
    sem_post(&engine->semaphore);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (engine->dspPasses.load(std::memory_order_acquire) < start + 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        sem_post(&engine->semaphore);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

std::int32_t deliverOversizedCaptureCycle(CalmoraEngine* engine, std::uint32_t frames) {
    return frames > kMaxCycleFrames ? InputCallback(engine, frames) : audio::kStatusBadParameter;
}

std::uint64_t underruns(const CalmoraEngine* engine) {
    return engine->underrunCount.load(std::memory_order_relaxed);
}
std::uint32_t bufferTargetSamples(const CalmoraEngine* engine) {
    return engine->bufferTarget.load(std::memory_order_relaxed);
}
bool hasResampler(const CalmoraEngine* engine) {
    return engine->resampler != nullptr;
}
std::uint32_t inputChannels(const CalmoraEngine* engine) {
    return engine->inputChannels;
}
double inputSampleRate(const CalmoraEngine* engine) {
    return engine->inputSampleRate;
}
ReaderParts readerParts(const CalmoraEngine* engine) {
    const calmora::DriftReader& r = engine->driftReader;
    return {r.maxPull(), r.burst(), r.currentTarget()};
}
std::uint64_t backlogSplices(const CalmoraEngine* engine) {
    return engine->driftReader.splices();
}
std::size_t outputRingFill(const CalmoraEngine* engine) {
    return engine->outputRing.fill();
}
bool isRunning(const CalmoraEngine* engine) {
    return engine->running.load(std::memory_order_acquire);
}

} // namespace calmora::engine_testing
