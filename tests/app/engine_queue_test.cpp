// The engine queue: one named worker thread that runs work in order. Plain threads only, so it
// runs under ThreadSanitizer.
#include "app/engine_queue.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

using calmora::EngineQueue;

namespace {

TEST(EngineQueueTest, RunsWorkInOrderOnItsNamedThread) {
    EngineQueue queue;
    std::vector<int> order;
    std::string name;
    for (int i = 0; i < 50; ++i) queue.async([&order, i] { order.push_back(i); });
    queue.sync([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        order.push_back(50);
    });
    EXPECT_EQ(name, "calmora.engine");
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

TEST(EngineQueueTest, CloseRunsWhatIsQueuedAndIgnoresLaterWork) {
    std::atomic<int> ran{0};
    EngineQueue queue;
    for (int i = 0; i < 10; ++i) queue.async([&] { ran++; });
    queue.close();
    EXPECT_EQ(ran, 10);
    queue.async([&] { ran++; });
    queue.sync([&] { ran++; });
    queue.close();
    EXPECT_EQ(ran, 10);
}

} // namespace
