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

// Runs the capture callback as the capture unit would for a cycle of `frames` frames; returns its
// status. Only for cycles the callback refuses before rendering (more than 4,096 frames): the
// audio layer itself never delivers those.
std::int32_t deliverOversizedCaptureCycle(CalmoraEngine* engine, std::uint32_t frames);

std::uint64_t underruns(const CalmoraEngine* engine);
std::uint32_t bufferTargetSamples(const CalmoraEngine* engine);
// The bridge reader's wanted fill in its parts: the largest request, the DSP thread's burst and
// the target (raised by underruns).
struct ReaderParts {
    std::uint64_t maxPull = 0, burst = 0, target = 0;
};
ReaderParts readerParts(const CalmoraEngine* engine);
bool hasResampler(const CalmoraEngine* engine);
std::uint32_t inputChannels(const CalmoraEngine* engine);
double inputSampleRate(const CalmoraEngine* engine);
std::size_t outputRingFill(const CalmoraEngine* engine);
// Backlog splices of the bridge reader since the engine last started.
std::uint64_t backlogSplices(const CalmoraEngine* engine);
bool isRunning(const CalmoraEngine* engine);

} // namespace calmora::engine_testing
