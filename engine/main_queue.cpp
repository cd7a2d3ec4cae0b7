#include "engine/main_queue.h"

#include <memory>
#include <mutex>

namespace calmora {

namespace {
std::mutex gPosterMutex;
std::shared_ptr<const MainQueuePoster> gPoster;
} // namespace

void setMainQueue(MainQueuePoster poster) {
    auto next = poster ? std::make_shared<const MainQueuePoster>(std::move(poster)) : nullptr;
    std::lock_guard lock(gPosterMutex);
    gPoster = std::move(next);
}

bool postToMainQueue(MainQueueItem item) {
    std::shared_ptr<const MainQueuePoster> poster;
    {
        std::lock_guard lock(gPosterMutex);
        poster = gPoster;
    }
    if (!poster) return false;
    (*poster)(std::move(item));
    return true;
}

} // namespace calmora
