// A latency probe for the live path, shared by the engine bench and the soak driver.
//
// ClickPlayer plays voiced bursts (50 ms of a 150 Hz tone with its first eight harmonics, peak
// about 0.5, 2 ms fades; the suppressor keeps them as it keeps speech, where it removes short
// clicks) at a fixed period over quiet noise into a test microphone's feed sink. OnsetRecorder records one input device and notes, on the steady
// clock, when each burst begins: the first sample above 0.05 after at least 0.2 s below it, timed
// by the arrival of the cycle that carried it (its last sample arrived when the callback ran;
// earlier ones one sample period apart before it). Recording the microphone and "Calmora
// Microphone" side by side in one process puts both on one clock, so the difference of matching
// onsets is the microphone-to-virtual-microphone latency.
//
// Units belong to the caller's control thread; the callbacks run on the units' own threads and
// hand their results over under a mutex (the probe is not a real-time path of the product).
#pragma once

#include "platform/audio/audio_system.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace calmora::probe {

inline double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU seconds (user + system) of the thread named `name` in this process; -1 if none.
inline double threadCpuSeconds(const char* name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1.0;
    double result = -1.0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream stat(base + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        unsigned long utime = 0, stime = 0;
        // After ") ": state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
        if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                        &utime, &stime) == 2) {
            result = static_cast<double>(utime + stime) / tick;
        }
    }
    closedir(dir);
    return result;
}

struct ClickPlayer {
    static constexpr std::uint64_t kBurstSamples = 2400;
    static constexpr std::uint64_t kFadeSamples = 96;
    std::unique_ptr<audio::IoUnit> unit;
    std::atomic<bool> clicking{false};
    std::uint64_t periodSamples = 24000;
    std::uint64_t position = 0;
    std::uint32_t noise = 12345;
    std::atomic<std::uint64_t> callbacks{0};

    static audio::Status render(void* context, float* const* channels, std::uint32_t count,
                                std::uint32_t frames, audio::RenderFlags&) {
        auto* self = static_cast<ClickPlayer*>(context);
        const bool on = self->clicking.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < frames; ++i) {
            self->noise = self->noise * 1664525u + 1013904223u;
            float s = (static_cast<float>(self->noise >> 8) / 16777216.0f - 0.5f) * 0.002f;
            const std::uint64_t phase = (self->position + i) % self->periodSamples;
            if (on && phase < kBurstSamples) {
                const double t = static_cast<double>(phase) / 48000.0;
                double voiced = 0.0;
                for (int k = 1; k <= 8; ++k) {
                    voiced += std::sin(2.0 * std::numbers::pi * 150.0 * k * t) / k;
                }
                const std::uint64_t edge = std::min(phase, kBurstSamples - 1 - phase);
                const double fade = edge >= kFadeSamples
                                        ? 1.0
                                        : static_cast<double>(edge) / kFadeSamples;
                s += static_cast<float>(0.28 * fade * voiced);
            }
            for (std::uint32_t c = 0; c < count; ++c) {
                channels[c][i] = s;
            }
        }
        self->position += frames;
        self->callbacks.fetch_add(1, std::memory_order_relaxed);
        return audio::kStatusOk;
    }
};

struct OnsetRecorder {
    std::unique_ptr<audio::IoUnit> unit;
    double rateHz = 48000.0;
    std::vector<float> cycle = std::vector<float>(4096);
    std::uint64_t quiet = 0;
    std::atomic<std::uint64_t> callbacks{0};
    std::mutex mutex;
    std::vector<double> onsets; // steady-clock seconds, under `mutex`

    static audio::Status capture(void* context, std::uint32_t frames) {
        auto* self = static_cast<OnsetRecorder*>(context);
        float* channels[] = {self->cycle.data()};
        if (frames > self->cycle.size() || self->unit->render(channels, 1, frames) != 0) {
            return audio::kStatusOk;
        }
        const double t = steadySeconds();
        const auto quietNeeded = static_cast<std::uint64_t>(0.2 * self->rateHz);
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (std::fabs(self->cycle[i]) > 0.05f) {
                if (self->quiet > quietNeeded) {
                    std::lock_guard lock(self->mutex);
                    self->onsets.push_back(t - static_cast<double>(frames - 1 - i) / self->rateHz);
                }
                self->quiet = 0;
            } else {
                ++self->quiet;
            }
        }
        self->callbacks.fetch_add(1, std::memory_order_relaxed);
        return audio::kStatusOk;
    }

    // Onsets noted so far; they are removed from the recorder.
    std::vector<double> takeOnsets() {
        std::lock_guard lock(mutex);
        std::vector<double> out;
        out.swap(onsets);
        return out;
    }
};

// Opens a click player into `device` (48 kHz mono, the server converts) and starts it.
inline audio::Status openPlayer(audio::AudioSystem& system, audio::DeviceId device,
                                ClickPlayer& player, std::uint32_t bufferFrames = 480) {
    std::unique_ptr<audio::IoUnit> unit;
    audio::Status s = system.createUnit(audio::UnitKind::Playback, unit);
    if (s == audio::kStatusOk) s = unit->setDevice(device);
    if (s == audio::kStatusOk) s = unit->setClientFormat({48000.0, 1});
    if (s == audio::kStatusOk) s = unit->setBufferFrames(bufferFrames);
    if (s == audio::kStatusOk) s = unit->setRenderProc(ClickPlayer::render, &player);
    if (s == audio::kStatusOk) s = unit->initialise();
    if (s == audio::kStatusOk) {
        player.unit = std::move(unit);
        s = player.unit->start();
    }
    return s;
}

// Opens a recorder of the first channel of `device` at the device's own rate and starts it.
inline audio::Status openRecorder(audio::AudioSystem& system, audio::DeviceId device,
                                  OnsetRecorder& recorder, std::uint32_t bufferFrames = 480) {
    std::unique_ptr<audio::IoUnit> unit;
    audio::Status s = system.createUnit(audio::UnitKind::Capture, unit);
    if (s == audio::kStatusOk) s = unit->setDevice(device);
    audio::StreamFormat format;
    if (s == audio::kStatusOk) s = unit->deviceFormat(format);
    if (s == audio::kStatusOk) s = unit->setClientFormat({format.sampleRate, 1});
    if (s == audio::kStatusOk) s = unit->setBufferFrames(bufferFrames);
    if (s == audio::kStatusOk) s = unit->setInputProc(OnsetRecorder::capture, &recorder);
    if (s == audio::kStatusOk) s = unit->initialise();
    if (s == audio::kStatusOk) {
        recorder.rateHz = format.sampleRate;
        recorder.quiet = 0;
        recorder.unit = std::move(unit);
        s = recorder.unit->start();
    }
    return s;
}

inline void closeUnit(std::unique_ptr<audio::IoUnit>& unit) {
    if (unit) {
        unit->stop();
        unit->uninitialise();
        unit.reset();
    }
}

// Latencies in ms: each reference onset paired with the first output onset after it within
// `windowS` seconds.
inline std::vector<double> pairLatencies(const std::vector<double>& reference,
                                         const std::vector<double>& output, double windowS) {
    std::vector<double> result;
    for (const double r : reference) {
        const auto it = std::upper_bound(output.begin(), output.end(), r);
        if (it != output.end() && *it < r + windowS) {
            result.push_back((*it - r) * 1000.0);
        }
    }
    return result;
}

// The q-quantile (0..1) of a sorted list, nearest rank; 0 when empty.
inline double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace calmora::probe
