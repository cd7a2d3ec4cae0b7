/*
 * Supplies the fixed text carried by a cancelled rendering run.
 */
#include "cleaner/clean_error.h"

namespace calmora {

const char* CancelledError::what() const noexcept {
    return "The operation was cancelled.";
}

} // namespace calmora
