// Test helper: model archives built from the tiny hand-made networks in tests/data/denoiser
// (see make_test_models.py there), whose outputs are chosen constants: an encoder whose local-SNR
// estimate is fixed, an ERB decoder with a fixed mask, a DF decoder with fixed taps.
//
//   auto params = testParams({.enc = "enc_full_lsnr_40.onnx"});
//   auto model = DfModel::new_(std::move(params), runtime);
//
// The configuration is that of the shipped model (48 kHz, 960-point transform, 480-sample hop,
// 32 ERB bands, 5 taps, two hops of lookahead) with conv_ch 4 and nb_df 481 unless overridden.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "denoiser/df_params.h"
#include "denoiser/tar_gz_writer.h"

namespace calmora::test {

inline std::vector<std::uint8_t> readFixture(const std::string& name) {
    const std::string path = std::string(CALMORA_DENOISER_TEST_DATA) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct TestNetworks {
    std::string enc = "enc_full_lsnr_10.onnx";
    std::string erb_dec = "erb_dec_gain_1.onnx";
    std::string df_dec = "df_dec_full_tap2.onnx";
    // Extra or replaced configuration lines: {"df", "nb_df"} -> "96". An empty value drops the
    // key.
    std::map<std::pair<std::string, std::string>, std::string> config = {};
};

inline std::string testConfig(const TestNetworks& networks) {
    std::map<std::pair<std::string, std::string>, std::string> keys = {
        {{"df", "sr"}, "48000"},
        {{"df", "fft_size"}, "960"},
        {{"df", "hop_size"}, "480"},
        {{"df", "nb_erb"}, "32"},
        {{"df", "nb_df"}, "481"},
        {{"df", "min_nb_erb_freqs"}, "2"},
        {{"df", "df_order"}, "5"},
        {{"df", "df_lookahead"}, "2"},
        {{"df", "norm_tau"}, "1"},
        {{"kestrin", "conv_ch"}, "4"},
        {{"kestrin", "conv_lookahead"}, "2"},
        {{"train", "model"}, "kestrin3"},
    };
    for (const auto& [key, value] : networks.config)
        keys[key] = value;
    std::map<std::string, std::string> sections;
    for (const auto& [key, value] : keys) {
        if (!value.empty()) sections[key.first] += key.second + " = " + value + "\n";
    }
    std::string text;
    for (const auto& [name, body] : sections)
        text += "[" + name + "]\n" + body;
    return text;
}

// Name of a network member that is present but holds no bytes.
inline constexpr const char* kEmptyMember = "<empty>";

// The archive's bytes; an empty network name leaves that member out.
inline std::vector<std::uint8_t> testArchive(const TestNetworks& networks) {
    TarGzWriter tar;
    const auto add = [&tar](const std::string& member, const std::string& fixture) {
        if (fixture.empty()) return;
        tar.add("tmp/export/" + member,
                fixture == kEmptyMember ? std::vector<std::uint8_t>{} : readFixture(fixture));
    };
    add("enc.onnx", networks.enc);
    add("erb_dec.onnx", networks.erb_dec);
    add("df_dec.onnx", networks.df_dec);
    tar.add("tmp/export/config.ini", testConfig(networks));
    return tar.gzip();
}

inline df::DfParams testParams(const TestNetworks& networks) {
    return df::DfParams::from_bytes(testArchive(networks)).value();
}

} // namespace calmora::test
