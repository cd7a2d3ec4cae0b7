#include "denoiser/runtime_params.h"

#include "denoiser/df_error.h"

namespace calmora::df {

RuntimeParams RuntimeParams::with_post_filter(float beta) const {
    // Written as a negated comparison so that NaN fails it as well.
    if (!(beta >= 0.0f)) fatal("assertion failed: beta >= 0.");
    RuntimeParams params = *this;
    params.post_filter_beta = beta;
    if (beta > 0.0f) params.post_filter_on = true;
    return params;
}

} // namespace calmora::df
