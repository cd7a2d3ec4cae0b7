// Fuzzing harness: the model archive (gzip-compressed tar) and the suppressor built from it.
//
// Input: either gzip data (starting with 1f 8b), read as it stands, or anything else, taken as
// the bare tar stream and compressed here first, so that mutations reach the tar headers and the
// members instead of dying in the deflate stream. When the archive reads, the suppressor is built
// from it and runs a few hops of a fixed noise signal. Errors and the fatal failures that the
// suppressor's C boundary catches (missing configuration, violated assertions) are expected
// answers; every other escape, crash, sanitizer report or leak is a finding.
//
// The model builder is only tried when the configuration asks for sizes in the range of real
// models: a configuration that asks for a 2^40-point transform is not a parser fault, and the
// allocation it requests would only stop the fuzzer.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "denoiser/df_config.h"
#include "denoiser/df_error.h"
#include "denoiser/df_model.h"
#include "denoiser/df_params.h"
#include "denoiser/runtime_params.h"

namespace {

std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
    z_stream z{};
    // windowBits 15 + 16: a gzip wrapper instead of zlib's own.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(size)) + 32);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(status == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

bool realisticSizes(const calmora::df::DfConfig& c) {
    return c.sr >= 8000 && c.sr <= 192000 && c.fft_size >= 16 && c.fft_size <= 4096 &&
           c.hop_size >= 1 && c.hop_size <= c.fft_size && c.nb_erb >= 1 && c.nb_erb <= 128 &&
           c.nb_df <= c.n_freqs && c.df_order <= 16 && c.lookahead <= 16;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace calmora::df;
    std::vector<std::uint8_t> archive;
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        archive.assign(data, data + size);
    } else {
        archive = gzip(data, size);
        if (archive.empty()) return 0;
    }
    try {
        auto params = DfParams::from_bytes(archive);
        if (!params) return 0;
        auto config = readDfConfig(params.value().config);
        if (!config || !realisticSizes(config.value())) return 0;

        RuntimeParams runtime;
        runtime.channel_count = 1;
        runtime.atten_lim_db = 100.0f;
        runtime.reduce_mask = kReduceMaskMax;
        auto model = DfModel::new_(std::move(params).value(), runtime);
        if (!model) return 0;
        DfModel& m = model.value();
        const std::size_t hop = m.hop_size();
        std::vector<float> in(hop), out(hop);
        std::uint32_t seed = 12345;
        for (int h = 0; h < 3; ++h) {
            for (float& x : in) {
                seed = seed * 1664525u + 1013904223u;
                x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
            }
            auto lsnr = m.process(SampleRows{in.data(), 1, hop, hop},
                                  SampleRowsMut{out.data(), 1, hop, hop});
            if (!lsnr) break;
        }
    } catch (const FatalError&) {
        // Caught at the suppressor's C boundary in the product.
    }
    return 0;
}
