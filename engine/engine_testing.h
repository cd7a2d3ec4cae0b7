// Read-only views into a running engine, and a way to wait for its DSP thread, for tests and
// measuring tools. Not part of the application's interface.
#pragma once

#include "engine/calmora_engine.h"

#include <cstddef>
#include <cstdint>

namespace calmora::engine_testing {

// Wakes the DSP thread and blocks until it has finished a whole pass that began after this call,
// so that everything captured before the call has gone through the hops. False when the engine is
// not running or `timeoutMs` passed first. [engine's control thread, while nothing else stops it]
bool waitForDspPass(CalmoraEngine* engine, int timeoutMs = 10000);

std::uint64_t underruns(const CalmoraEngine* engine);
std::uint32_t bufferTargetSamples(const CalmoraEngine* engine);
bool hasResampler(const CalmoraEngine* engine);
std::uint32_t inputChannels(const CalmoraEngine* engine);
double inputSampleRate(const CalmoraEngine* engine);
std::size_t outputRingFill(const CalmoraEngine* engine);
bool isRunning(const CalmoraEngine* engine);

} // namespace calmora::engine_testing
