/*
 * Runs queued functions in order on one worker thread; async(), sync() and close() share the item
 * list and the closing flag under m_mutex, and run() takes items out until the queue is closing
 * and the list is empty.
 */
#include "app/engine_queue.h"

#include <pthread.h>

namespace calmora {

EngineQueue::EngineQueue(std::string name) {
    m_thread = std::thread([this, name = std::move(name)] {
        // Linux keeps 15 characters of a thread's name; a longer one is refused entirely.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run();
    });
}

EngineQueue::~EngineQueue() {
    close();
}

void EngineQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closing) return;
        m_items.push_back(std::move(work));
    }
    m_cv.notify_one();
}

void EngineQueue::sync(const std::function<void()>& work) {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    {
        std::lock_guard lock(m_mutex);
        // Waiting here would not end, since the worker may already have left run().
        if (m_closing) return;
        m_items.emplace_back([&] {
            work();
            // Notifying under the lock keeps doneCv alive: sync() cannot return and destroy it
            // before notify_one() is finished.
            std::lock_guard doneLock(doneMutex);
            done = true;
            doneCv.notify_one();
        });
    }
    m_cv.notify_one();
    std::unique_lock doneLock(doneMutex);
    doneCv.wait(doneLock, [&] { return done; });
}

void EngineQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void EngineQueue::run() {
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_closing || !m_items.empty(); });
            if (m_items.empty()) return; // closing, and everything queued has run
            work = std::move(m_items.front());
            m_items.pop_front();
        }
        // Runs without m_mutex held, so that the work may itself call async().
        work();
    }
}

} // namespace calmora
