#include "engine/main_queue.h"

#include <memory>
#include <mutex>

namespace calmora {

namespace {

// Never destroyed: audio notification threads may still post while the process exits.
struct PosterSlot {
    std::mutex mutex;
    std::shared_ptr<const MainQueuePoster> poster;
};
PosterSlot& slot() {
    static auto* instance = new PosterSlot;
    return *instance;
}

} // namespace

void setMainQueue(MainQueuePoster poster) {
    auto next = poster ? std::make_shared<const MainQueuePoster>(std::move(poster)) : nullptr;
    std::shared_ptr<const MainQueuePoster> previous;
    {
        std::lock_guard lock(slot().mutex);
        previous = std::move(slot().poster);
        slot().poster = std::move(next);
    }
    // `previous` is released outside the lock: its captures may be large.
}

bool postToMainQueue(MainQueueItem item) {
    std::shared_ptr<const MainQueuePoster> poster;
    {
        std::lock_guard lock(slot().mutex);
        poster = slot().poster;
    }
    if (!poster) return false;
    (*poster)(std::move(item));
    return true;
}

} // namespace calmora
