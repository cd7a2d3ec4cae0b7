// Test doubles for the denoiser and the voice chain, offered as a DspApi.
//
// The denoiser double is a pure delay with the real one's hop (480) and delay (1,440 samples), so
// any misalignment or lost sample shows exactly. The voice chain double multiplies by a gain and
// records how it was driven.
#pragma once

#include "cleaner/dsp_api.h"

#include <deque>
#include <string>
#include <vector>

namespace calmora::testing {

struct FakeDsp {
    static constexpr size_t kHop = 480;
    static constexpr size_t kLatency = 1440;

    // Behaviour, set by a test before rendering.
    bool failDenoiser = false;
    bool failVoice = false;
    float voiceGain = 1.0f;

    // What happened.
    int denoisersCreated = 0;
    int denoisersDestroyed = 0;
    int voicesCreated = 0;
    int voicesDestroyed = 0;
    float attenuationDb = -1.0f;
    float voiceSampleRate = 0.0f;
    size_t hops = 0;
    std::vector<std::string> voiceCalls; // "set", "reset", "process" in order
    std::vector<unsigned> blocks;        // sizes given to process
    CalmoraVoiceParams params{};

    static FakeDsp& instance() {
        static FakeDsp state;
        return state;
    }
    static FakeDsp& reset() { return instance() = FakeDsp{}; }

    static DspApi api() {
        return DspApi{
            DenoiserApi{
                [](float atten) -> cdsp_handle* {
                    FakeDsp& s = instance();
                    if (s.failDenoiser) {
                        return nullptr;
                    }
                    ++s.denoisersCreated;
                    s.attenuationDb = atten;
                    return reinterpret_cast<cdsp_handle*>(new Delay());
                },
                [](cdsp_handle* h) {
                    ++instance().denoisersDestroyed;
                    delete reinterpret_cast<Delay*>(h);
                },
                [](const cdsp_handle*) { return kHop; },
                [](const cdsp_handle*) { return kLatency; },
                [](cdsp_handle* h, const float* in, float* out) {
                    ++instance().hops;
                    auto& line = reinterpret_cast<Delay*>(h)->line;
                    for (size_t i = 0; i < kHop; ++i) {
                        line.push_back(in[i]);
                        out[i] = line.front();
                        line.pop_front();
                    }
                    return 0.0f;
                },
            },
            VoiceFxApi{
                [](float rate) -> cfx_handle* {
                    FakeDsp& s = instance();
                    if (s.failVoice) {
                        return nullptr;
                    }
                    ++s.voicesCreated;
                    s.voiceSampleRate = rate;
                    return reinterpret_cast<cfx_handle*>(new int(0));
                },
                [](cfx_handle* h) {
                    ++instance().voicesDestroyed;
                    delete reinterpret_cast<int*>(h);
                },
                [](cfx_handle*, const CalmoraVoiceParams* p) {
                    instance().voiceCalls.emplace_back("set");
                    instance().params = *p;
                },
                [](cfx_handle*, float* samples, unsigned count) {
                    FakeDsp& s = instance();
                    s.voiceCalls.emplace_back("process");
                    s.blocks.push_back(count);
                    for (unsigned i = 0; i < count; ++i) {
                        samples[i] *= s.voiceGain;
                    }
                },
                [](cfx_handle*) { instance().voiceCalls.emplace_back("reset"); },
            },
        };
    }

private:
    struct Delay {
        std::deque<float> line = std::deque<float>(kLatency, 0.0f);
    };
};

} // namespace calmora::testing
