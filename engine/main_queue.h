// The main queue: the one place where the engine hands work to the application's main thread.
//
// The application installs a poster once at start-up (the Qt event loop: post the item as a
// queued call on the main thread; tests: a simple loop of their own). The engine posts small
// items through postToMainQueue(); each item runs once, on the main thread, in posting order.
// Items posted while no poster is installed are dropped.
#pragma once

#include <functional>

namespace calmora {

using MainQueueItem = std::function<void()>;
using MainQueuePoster = std::function<void(MainQueueItem)>;

// Installs (or, with an empty function, removes) the poster. [any thread]
void setMainQueue(MainQueuePoster poster);

// Hands `item` to the installed poster; false when none is installed (the item is dropped).
// [any thread except real-time ones: it may allocate and lock]
bool postToMainQueue(MainQueueItem item);

} // namespace calmora
