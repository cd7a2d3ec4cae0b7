// The file cleaner's view of the application: the sign-in gate, the voice presets of the
// composer store, the usage statistics and the real denoiser and voice chain.
#pragma once

#include "cleaner/file_cleaner.h"

#include <functional>

namespace calmora {

class ComposerStore;
class UsageStats;

// The store and the statistics must outlive the cleaner. A preset's voice values go to the chain
// enabled, except for "natural", which leaves the voice as it is. [main thread]
FileCleaner::Services fileCleanerServices(const ComposerStore& composer, UsageStats& stats,
                                          std::function<bool()> needsSignIn);

} // namespace calmora
