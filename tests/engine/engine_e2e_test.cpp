// The engine against the private PulseAudio server of the test command (PULSE_SERVER): a signal
// played into a test microphone comes out of "Calmora Microphone" processed, the engine starts
// again after its microphone went away and came back, and stop leaves no stream behind.
//
// The denoiser here is the stand-in that delays by 1,440 samples and removes nothing, so the
// recording must be the played signal itself, delayed.
#include "dsp/cdsp.h"
#include "engine/calmora_devices.h"
#include "engine/calmora_engine.h"
#include "engine/engine_denoiser.h"
#include "engine/engine_testing.h"
#include "engine/main_queue.h"
#include "platform/audio/audio_system.h"
#include "support/test_denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace calmora::audio;
using namespace std::chrono_literals;

constexpr const char* kMicUid = "calmora_test_mic48";
constexpr const char* kMicFeed = "calmora_test_mic48_feed";
constexpr const char* kBridgeUid = "com.calmora.audio.bridge";
constexpr const char* kVirtualMicUid = "com.calmora.audio.microphone";

// How long the test waits for the server, the engine or a clean stretch of sound: a generous
// bound for a loaded machine, never a measure of speed.
constexpr auto kPatience = 30s;

// Polls `done` until it holds or kPatience has passed; `step` runs between the polls.
template <typename Done, typename Step> bool eventually(Done done, Step step) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
        step();
    }
    return true;
}
template <typename Done> bool eventually(Done done) {
    return eventually(done, [] {});
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            out += buffer.data();
        }
        pclose(pipe);
    }
    return out;
}

// Streams on the server that play into the sink or record from the source with this name.
int streamsOn(const char* kind, const char* deviceName) {
    // "pactl list short sinks" -> "<index>\t<name>\t..."
    const std::string devices = run(std::string("pactl list short ") + kind + "s");
    std::istringstream lines(devices);
    std::string line, index;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string i, name;
        fields >> i >> name;
        if (name == deviceName) {
            index = i;
        }
    }
    const std::string streams =
        run(std::string("pactl list short ") +
            (std::string(kind) == "sink" ? "sink-inputs" : "source-outputs"));
    std::istringstream streamLines(streams);
    int count = 0;
    while (std::getline(streamLines, line)) {
        std::istringstream fields(line);
        std::string i, device;
        fields >> i >> device;
        count += device == index ? 1 : 0;
    }
    return count;
}

// A speech-like test signal: a voiced sound whose pitch glides between about 105 and 215 Hz, with
// eleven harmonics, its loudness coming and going in syllable-sized bursts over a floor 20 dB down.
// Steady tones would not do: the suppressor takes them for a machine's hum and removes them.
float signalAt(std::int64_t i) {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    const double t = static_cast<double>(i) / 48000.0;
    // The integral of the pitch 160 + 40 sin(2 pi 0.7 t) + 15 sin(2 pi 2.3 t) Hz.
    const double cycles = 160.0 * t - 40.0 / (kTwoPi * 0.7) * std::cos(kTwoPi * 0.7 * t) -
                          15.0 / (kTwoPi * 2.3) * std::cos(kTwoPi * 2.3 * t);
    double voice = 0.0, amplitude = 1.0;
    for (int k = 1; k <= 11; ++k) {
        amplitude *= 0.8;
        voice += amplitude * std::sin(kTwoPi * k * cycles + k);
    }
    const double burst = std::sin(kTwoPi * 3.1 * t) * std::sin(kTwoPi * 0.37 * t + 0.5);
    const double envelope = 0.1 + 0.9 * std::max(0.0, burst);
    return static_cast<float>(0.15 * envelope * voice);
}

// Plays signalAt() into a sink.
struct Player {
    std::unique_ptr<IoUnit> unit;
    std::atomic<std::size_t> position{0};
    static Status render(void* context, float* const* channels, std::uint32_t count,
                         std::uint32_t frames, RenderFlags&) {
        auto* self = static_cast<Player*>(context);
        const std::size_t start = self->position.load(std::memory_order_relaxed);
        for (std::uint32_t c = 0; c < count; ++c) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                channels[c][i] = signalAt(static_cast<std::int64_t>(start + i));
            }
        }
        self->position.store(start + frames, std::memory_order_relaxed);
        return kStatusOk;
    }
};

// Records a source into a preallocated buffer.
struct Recorder {
    std::unique_ptr<IoUnit> unit;
    std::vector<float> samples = std::vector<float>(48000 * 120);
    std::array<float, 4096> cycle{};
    std::atomic<std::size_t> count{0};
    static Status capture(void* context, std::uint32_t frames) {
        auto* self = static_cast<Recorder*>(context);
        float* channels[] = {self->cycle.data()};
        if (self->unit->render(channels, 1, frames) != kStatusOk) {
            return kStatusOk;
        }
        const std::size_t at = self->count.load(std::memory_order_relaxed);
        const std::size_t n = std::min<std::size_t>(frames, self->samples.size() - at);
        std::copy_n(self->cycle.data(), n, self->samples.data() + at);
        self->count.store(at + n, std::memory_order_release);
        return kStatusOk;
    }
};

// The test's own streams buffer generously: what they add only moves the lag that the comparison
// searches, while a player that runs dry on a busy machine would cut gaps into the very signal
// the engine is judged by. 100 ms for the player, 10 ms fragments for the recorder.
Status openUnit(AudioSystem& system, UnitKind kind, DeviceId device, void* context,
                std::unique_ptr<IoUnit>& unit) {
    Status s = system.createUnit(kind, unit);
    if (s == kStatusOk) s = unit->setDevice(device);
    if (s == kStatusOk) s = unit->setClientFormat({48000.0, 1});
    if (s == kStatusOk) s = unit->setBufferFrames(kind == UnitKind::Playback ? 4800 : 480);
    if (s == kStatusOk) {
        s = kind == UnitKind::Capture ? unit->setInputProc(Recorder::capture, context)
                                      : unit->setRenderProc(Player::render, context);
    }
    if (s == kStatusOk) s = unit->initialise();
    if (s == kStatusOk) s = unit->start();
    return s;
}

// What the virtual microphone should carry for played sample i, up to a delay.
using Expected = std::function<float(std::int64_t)>;

// Best normalised correlation of `length` recorded samples with the expected signal over lags
// 0..maxLag. Recorded sample i is compared with played[maxLag + i - lag].
double bestCorrelation(const float* recorded, const float* played, std::size_t length,
                       std::size_t maxLag, std::size_t* bestLag) {
    const auto correlationAt = [&](std::size_t lag, std::size_t stride) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        const float* y = played + (maxLag - lag);
        for (std::size_t i = 0; i < length; i += stride) {
            const double x = recorded[i];
            xy += x * y[i];
            xx += x * x;
            yy += double(y[i]) * y[i];
        }
        return xy / std::sqrt(xx * yy + 1e-30);
    };
    // Coarse search (the signal has nothing above 1.3 kHz, so 8-sample steps cannot miss the
    // peak's neighbourhood), then every lag around the best coarse one.
    double best = -1.0;
    for (std::size_t lag = 0; lag <= maxLag; lag += 8) {
        const double c = correlationAt(lag, 16);
        if (c > best) {
            best = c;
            *bestLag = lag;
        }
    }
    const std::size_t centre = *bestLag;
    best = -1.0;
    for (std::size_t lag = centre > 8 ? centre - 8 : 0; lag <= std::min(centre + 8, maxLag);
         ++lag) {
        const double c = correlationAt(lag, 2);
        if (c > best) {
            best = c;
            *bestLag = lag;
        }
    }
    return best;
}

class EngineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "no private audio server (PULSE_SERVER unset)";
        }
        system = createAudioSystem(Backend::Pulse);
        setCurrentAudioSystem(system);
        calmora::setMainQueue([this](calmora::MainQueueItem item) {
            std::lock_guard lock(queueMutex);
            queue.push_back(std::move(item));
        });
        calmora_watch_start(
            [](void* context, int event) {
                static_cast<EngineEndToEnd*>(context)->events.push_back(event);
            },
            this, kVirtualMicUid);
    }

    // With the stand-in denoiser unless `real`; null when the real suppressor cannot be built.
    CalmoraEngine* createEngine(bool real) {
        if (real) {
            calmora::setEngineDenoiserApi(nullptr);
        }
        engine = calmora_engine_create();
        return engine;
    }

    void TearDown() override {
        if (!system) {
            return; // skipped before anything was set up
        }
        if (engine != nullptr) {
            calmora_engine_destroy(engine);
        }
        for (auto* unit : {&player.unit, &recorder.unit}) {
            if (*unit) {
                (*unit)->stop();
                (*unit)->uninitialise();
                unit->reset();
            }
        }
        calmora_watch_start(nullptr, nullptr, kVirtualMicUid); // this fixture is going away
        calmora::setMainQueue({});
        setCurrentAudioSystem(nullptr);
    }

    void runMainQueue() {
        std::deque<calmora::MainQueueItem> items;
        {
            std::lock_guard lock(queueMutex);
            items.swap(queue);
        }
        for (auto& item : items) {
            item();
        }
    }

    int start(DeviceId mic, DeviceId bridge) {
        char message[256] = "";
        const int result = calmora_engine_start(engine, mic, bridge, message, sizeof message);
        EXPECT_EQ(result, 0) << message;
        return result;
    }

    struct Recording {
        std::size_t begin = 0, length = 0;
        std::int64_t offset = 0; // played index - recorded index, up to the path's delay
    };

    // Records `seconds` from the virtual microphone while the player runs.
    bool record(double seconds, Recording& r) {
        r.begin = recorder.count.load();
        r.offset =
            static_cast<std::int64_t>(player.position.load()) - static_cast<std::int64_t>(r.begin);
        r.length = static_cast<std::size_t>(seconds * 48000.0);
        return eventually(
            [&] { return recorder.count.load(std::memory_order_acquire) >= r.begin + r.length; });
    }

    // A recording is compared after its first 0.5 s, at lags up to a second. The lag is the
    // player's lead over what the server has played plus the path's delay; the lead grows by a
    // cycle of 4,096 frames each time the server runs the player dry (to at most eight), the
    // engine's bridge buffering by up to 4,096 samples.
    static constexpr std::size_t kSkip = 24000;
    static constexpr std::size_t kMaxLag = 48000;

    // Compares a recording (after kSkip) with the expected signal in windows of 0.1 s, each at
    // its own best lag (a loaded machine may make the server drop out now and then, which shifts
    // the lag). Returns the share of windows that match (correlation above 0.9).
    double compare(const Recording& r, const Expected& expected, std::size_t* lag) {
        constexpr std::size_t kWindow = 4800;
        if (r.length <= kSkip) {
            return 0.0;
        }
        // played[k] is expected sample `first` + k: recorded sample i meets expected sample
        // `offset` + i - lag.
        const std::int64_t first = r.offset + static_cast<std::int64_t>(r.begin + kSkip) -
                                   static_cast<std::int64_t>(kMaxLag);
        std::vector<float> played(r.length - kSkip + kMaxLag);
        for (std::size_t k = 0; k < played.size(); ++k) {
            played[k] = expected(first + static_cast<std::int64_t>(k));
        }
        windowReport.str("");
        int windows = 0, matching = 0;
        for (std::size_t at = 0; kSkip + at + kWindow <= r.length; at += kWindow) {
            ++windows;
            const double c = bestCorrelation(recorder.samples.data() + r.begin + kSkip + at,
                                             played.data() + at, kWindow, kMaxLag, lag);
            windowReport << ' ' << static_cast<int>(c * 100) << "%@" << *lag;
            if (c > 0.9) {
                ++matching;
            }
        }
        return windows > 0 ? static_cast<double>(matching) / windows : 0.0;
    }

    // Records spans of three seconds from the virtual microphone until one of them matches the
    // expected signal in at least half its windows, for at most kPatience: on a loaded machine
    // the server stalls now and then for longer than any of the streams buffers, each stall a
    // dropout in the recording, and a span free of them comes sooner or later; a path that
    // carries no sound or a wrong one never matches. Each span measures the lag afresh, so the
    // gaps of earlier spans do not push it out of reach. Returns the best span's share (-1 when
    // the recording itself stalled); `windowReport` describes the last span.
    double recordUntilMatching(const std::function<double(const Recording&)>& score) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        double best = -1.0;
        spans = 0;
        do {
            Recording r;
            if (!record(3.0, r)) {
                break;
            }
            ++spans;
            best = std::max(best, score(r));
        } while (best < 0.5 && std::chrono::steady_clock::now() < deadline);
        return best;
    }

    double recordUntilMatching(std::size_t* lag) {
        return recordUntilMatching([&](const Recording& r) { return compare(r, signalAt, lag); });
    }

    std::shared_ptr<AudioSystem> system;
    CalmoraEngine* engine = nullptr;
    calmora::testing::ScopedTestDenoiser denoiserDouble;
    Player player;
    Recorder recorder;
    std::mutex queueMutex;
    std::deque<calmora::MainQueueItem> queue;
    std::vector<int> events;
    std::ostringstream windowReport; // correlation@lag per window, for failure messages
    int spans = 0;                   // spans recordUntilMatching() recorded
};

TEST_F(EngineEndToEnd, MicrophoneReachesTheVirtualMicrophoneAndRecoversAfterRemoval) {
    ASSERT_NE(createEngine(false), nullptr);
    DeviceId mic = calmora_device_for_uid(kMicUid);
    const DeviceId bridge = calmora_device_for_uid(kBridgeUid);
    DeviceId feed = 0, virtualMic = 0;
    ASSERT_EQ(system->deviceForUid(kMicFeed, feed), kStatusOk);
    ASSERT_EQ(system->deviceForUid(kVirtualMicUid, virtualMic), kStatusOk);
    ASSERT_NE(mic, 0u);
    ASSERT_NE(bridge, 0u);

    const int bridgeStreamsBefore = streamsOn("sink", kBridgeUid);
    const int micStreamsBefore = streamsOn("source", kMicUid);

    ASSERT_EQ(openUnit(*system, UnitKind::Playback, feed, &player, player.unit), kStatusOk);
    ASSERT_EQ(openUnit(*system, UnitKind::Capture, virtualMic, &recorder, recorder.unit),
              kStatusOk);
    ASSERT_EQ(start(mic, bridge), 0);
    EXPECT_EQ(streamsOn("sink", kBridgeUid), bridgeStreamsBefore + 1);
    EXPECT_EQ(streamsOn("source", kMicUid), micStreamsBefore + 1);

    std::size_t lag = 0;
    const double matching = recordUntilMatching(&lag);
    EXPECT_GE(matching, 0.5) << spans << " spans, underruns "
                             << calmora::engine_testing::underruns(engine) << ", buffering "
                             << calmora::engine_testing::bufferTargetSamples(engine) << ", latency "
                             << calmora_engine_latency_ms(engine) << " ms, lag " << lag
                             << ", callbacks " << calmora_engine_input_callbacks(engine)
                             << ", windows" << windowReport.str();
    EXPECT_GT(calmora_engine_input_callbacks(engine), 0u);
    EXPECT_GT(calmora_engine_input_level_db(engine), -30.0f);
    EXPECT_GE(calmora_engine_latency_ms(engine), 56);

    // The microphone goes away: the engine posts event 3 and its capture stops.
    const std::string modules = run("pactl list short modules");
    std::istringstream lines(modules);
    std::string line, moduleIndex;
    while (std::getline(lines, line)) {
        if (line.find("source_name=calmora_test_mic48 ") != std::string::npos) {
            moduleIndex = line.substr(0, line.find('\t'));
        }
    }
    ASSERT_FALSE(moduleIndex.empty()) << modules;
    run("pactl unload-module " + moduleIndex);
    system->settle();
    EXPECT_TRUE(
        eventually([&] { return std::find(events.begin(), events.end(), 3) != events.end(); },
                   [&] { runMainQueue(); }));

    // It comes back (with a new id); a new start picks it up and audio flows again.
    run("pactl load-module module-remap-source source_name=calmora_test_mic48 "
        "master=calmora_test_mic48_feed.monitor "
        "\"source_properties='device.description=\\\"Test Microphone 48k\\\"'\"");
    run(std::string("pactl set-default-source ") + kMicUid); // as the server started
    system->settle();
    mic = calmora_device_for_uid(kMicUid);
    ASSERT_NE(mic, 0u);
    ASSERT_EQ(start(mic, bridge), 0);
    EXPECT_GE(recordUntilMatching(&lag), 0.5) << spans << " spans, windows" << windowReport.str();

    // Stop releases every stream of the engine (the server drops a closed connection's streams
    // when it gets to it).
    calmora_engine_stop(engine);
    EXPECT_TRUE(eventually([&] { return streamsOn("sink", kBridgeUid) == bridgeStreamsBefore; }));
    EXPECT_TRUE(eventually([&] { return streamsOn("source", kMicUid) == micStreamsBefore; }));
    bool running = true;
    ASSERT_EQ(system->isRunningSomewhere(mic, running), kStatusOk);
    EXPECT_FALSE(running);
}

// The real suppressor in the live path: the recording matches what the same suppressor makes of
// the played signal when it runs over it offline, hop by hop, as the file cleaner does.
TEST_F(EngineEndToEnd, RecordingIsTheSuppressorsOutput) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // An unoptimised, instrumented suppressor cannot keep up with the audio clock, so the live
    // recording would be full of dropouts; the sanitizers check it offline in the denoiser's tests.
    GTEST_SKIP() << "the suppressor does not run in real time in a sanitizer build";
#endif
    if (createEngine(true) == nullptr) {
        GTEST_SKIP() << "the noise suppressor cannot be built here";
    }
    const DeviceId mic = calmora_device_for_uid(kMicUid);
    const DeviceId bridge = calmora_device_for_uid(kBridgeUid);
    DeviceId feed = 0, virtualMic = 0;
    ASSERT_EQ(system->deviceForUid(kMicFeed, feed), kStatusOk);
    ASSERT_EQ(system->deviceForUid(kVirtualMicUid, virtualMic), kStatusOk);
    ASSERT_EQ(openUnit(*system, UnitKind::Playback, feed, &player, player.unit), kStatusOk);
    ASSERT_EQ(openUnit(*system, UnitKind::Capture, virtualMic, &recorder, recorder.unit),
              kStatusOk);
    ASSERT_EQ(start(mic, bridge), 0);
    std::this_thread::sleep_for(1s); // past the start-up

    // Offline, for each span: the played signal from 2 s before the earliest sample the span is
    // compared with (the suppressor's state settles) to its end, hop by hop; the output is aligned
    // back by the suppressor's latency.
    cdsp_handle* offline = cdsp_create(100.0f);
    ASSERT_NE(offline, nullptr);
    const std::size_t hop = cdsp_frame_length(offline);
    const auto latency = static_cast<std::int64_t>(cdsp_latency_samples(offline));
    cdsp_destroy(offline);
    std::size_t lag = 0;
    const auto score = [&](const Recording& r) {
        cdsp_handle* suppressor = cdsp_create(100.0f);
        if (suppressor == nullptr) {
            return -1.0;
        }
        const std::int64_t first =
            std::max<std::int64_t>(0, r.offset + static_cast<std::int64_t>(r.begin + kSkip) -
                                          static_cast<std::int64_t>(kMaxLag) - 96000);
        const std::int64_t last =
            r.offset + static_cast<std::int64_t>(r.begin + r.length) + latency;
        std::vector<float> output(static_cast<std::size_t>(last - first) + hop);
        std::vector<float> frame(hop);
        for (std::size_t at = 0; at + hop <= output.size(); at += hop) {
            for (std::size_t i = 0; i < hop; ++i) {
                frame[i] = signalAt(first + static_cast<std::int64_t>(at + i));
            }
            cdsp_process_frame(suppressor, frame.data(), output.data() + at);
        }
        cdsp_destroy(suppressor);
        const Expected expected = [&](std::int64_t i) {
            const std::int64_t k = i - first + latency;
            return k >= 0 && k < static_cast<std::int64_t>(output.size())
                       ? output[static_cast<std::size_t>(k)]
                       : 0.0f;
        };
        return compare(r, expected, &lag);
    };
    EXPECT_GE(recordUntilMatching(score), 0.5) << spans << " spans, windows" << windowReport.str();
    calmora_engine_stop(engine);
}

} // namespace
