// The stop request of one cleaning run: the model sets it, the rendering loop reads it.
#pragma once

#include <mutex>

namespace calmora {

class CancelFlag {
public:
    // [any thread]
    void cancel() {
        std::lock_guard lock(m_lock);
        m_cancelled = true;
    }
    // [any thread]
    bool isCancelled() const {
        std::lock_guard lock(m_lock);
        return m_cancelled;
    }

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
};

} // namespace calmora
