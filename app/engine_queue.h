// The engine queue: one worker thread that runs the engine's start, stop and destroy calls one
// after another, in the order they were issued, so that the main thread never waits for audio
// devices (except for the final destroy).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace calmora {

class EngineQueue {
public:
    // Starts the worker thread, named `name` (at most 15 characters are kept).
    explicit EngineQueue(std::string name = "calmora.engine");
    // Runs what is still queued, then ends the thread.
    ~EngineQueue();
    EngineQueue(const EngineQueue&) = delete;
    EngineQueue& operator=(const EngineQueue&) = delete;

    // Queues `work` and returns at once. Ignored once the queue has been closed. [any thread]
    void async(std::function<void()> work);
    // Queues `work` and waits until it has run (after everything queued before it). Runs nothing
    // once the queue has been closed. [any thread except the worker itself]
    void sync(const std::function<void()>& work);
    // Runs what is still queued, then ends the thread; later work is ignored. Safe twice.
    // [any thread except the worker itself]
    void close();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_items;
    bool m_closing = false;
    std::thread m_thread;
};

} // namespace calmora
