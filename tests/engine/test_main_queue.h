// A main queue for tests: items wait until the test thread runs them.
#pragma once

#include "engine/main_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace calmora::testing {

class TestMainQueue {
public:
    TestMainQueue() {
        setMainQueue([this](MainQueueItem item) {
            {
                std::lock_guard lock(m_mutex);
                m_items.push_back(std::move(item));
            }
            m_cv.notify_all();
        });
    }
    ~TestMainQueue() {
        setMainQueue({});
        drain();
    }
    TestMainQueue(const TestMainQueue&) = delete;
    TestMainQueue& operator=(const TestMainQueue&) = delete;

    // Runs every queued item on the calling thread; returns how many ran.
    std::size_t drain() {
        std::size_t ran = 0;
        while (runOne())
            ++ran;
        return ran;
    }

    // Runs items as they arrive until `done()` holds; false after a generous 10 s without it.
    template <typename Done> bool runUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (runOne()) continue;
            std::unique_lock lock(m_mutex);
            if (!m_cv.wait_until(lock, deadline, [&] { return !m_items.empty(); })) return done();
        }
        return true;
    }

private:
    bool runOne() {
        MainQueueItem item;
        {
            std::lock_guard lock(m_mutex);
            if (m_items.empty()) return false;
            item = std::move(m_items.front());
            m_items.pop_front();
        }
        item();
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<MainQueueItem> m_items;
};

} // namespace calmora::testing
