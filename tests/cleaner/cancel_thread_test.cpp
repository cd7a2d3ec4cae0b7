/*
 * Renders ten seconds of sound on a worker thread, cancels from the test thread during the first
 * progress report, and checks that the run ends with CancelledError, reports nothing more and
 * leaves no output file. Two promises fix the order: the worker announces its first report, then
 * blocks until the flag has been set.
 */
#include "cleaner/file_cleaner.h"

#include "cleaner/fake_dsp.h"
#include "platform/media/media_fixtures.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace calmora {
namespace {

using testing::FakeDsp;

// The model cancels from its own thread while the run works on a background thread.
TEST(FileCleanerCancel, FlagSetOnAnotherThreadEndsTheRunAndRemovesItsFile) {
    testing::TempDir dir;
    testing::writeFloatWav(dir / "in.wav", std::vector<float>(48000 * 10, 0.1f));
    const FileCleaner::Source source{dir / "in.wav", "in.wav", false, 10.0};
    const auto out = dir / "out.caf";
    FakeDsp::reset();

    CancelFlag flag;
    std::promise<void> running;
    std::promise<void> cancelled;
    std::shared_future<void> cancelledSeen = cancelled.get_future().share();
    bool first = true;
    int reportsAfterCancel = 0;
    bool threwCancelled = false;

    std::thread worker([&] {
        try {
            FileCleaner::render(
                source, out, 80.0f, CalmoraVoiceParams{}, flag,
                [&](double) {
                    if (first) {
                        first = false;
                        running.set_value();
                        // Holding the render inside its first report guarantees that the flag is
                        // set before the run can go on, so any later report counts as one after
                        // the cancel.
                        cancelledSeen.wait();
                    } else {
                        ++reportsAfterCancel;
                    }
                },
                FakeDsp::api());
        } catch (const CancelledError&) {
            threwCancelled = true;
        }
    });
    running.get_future().wait();
    flag.cancel();
    cancelled.set_value();
    worker.join();

    EXPECT_TRUE(threwCancelled);
    EXPECT_EQ(reportsAfterCancel, 0);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(FakeDsp::instance().voicesDestroyed, FakeDsp::instance().voicesCreated);
}

} // namespace
} // namespace calmora
