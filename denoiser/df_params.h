// The suppressor's model data: the three networks and their configuration, read from a
// gzip-compressed tar archive held in memory.
//
// The archive holds "enc.onnx", "erb_dec.onnx", "df_dec.onnx" and "config.ini", and may hold
// "version.txt" (a UTF-8 text naming the model). A member is recognised by the last component of
// its path, so "tmp/export/enc.onnx" and "enc.onnx" are the same member while "my_enc.onnx" or
// "enc.onnx.bak" are skipped; any other member is skipped as well. A missing member is not an
// error here: its buffer stays empty (or `config` stays empty), and building the model fails later.
//
// Threads: [any thread]; slow (decompresses several megabytes), never on a real-time thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "denoiser/df_error.h"
#include "denoiser/ini_document.h"

namespace calmora::df {

struct DfParams {
    IniDocument config;                 // the parsed "config.ini"; empty when absent
    std::vector<std::uint8_t> enc;      // "enc.onnx"; empty when absent
    std::vector<std::uint8_t> erb_dec;  // "erb_dec.onnx"; empty when absent
    std::vector<std::uint8_t> df_dec;   // "df_dec.onnx"; empty when absent

    // Reads a gzip-compressed tar archive; does not keep `bytes`.
    // Errors (message, then its cause):
    //  * "Could not extract models from tar file." when the member list cannot be started;
    //  * "Could not open model tar entry." when a member header cannot be read, including input
    //    that is not gzip data or not a tar archive;
    //  * the reader's own message when the content of a network member cannot be read;
    //  * "Could not load config from tar file." when "config.ini" cannot be read, is not UTF-8 or
    //    is not a valid INI document.
    // Fatal: "Could not read version.txt" when "version.txt" cannot be read or is not UTF-8; an
    // undecodable member path.
    static Result<DfParams> from_bytes(std::span<const std::uint8_t> bytes);

    // The model data of the archive embedded in the program (`embeddedModelArchive()`), read anew
    // on each call. Fatal "Could not load model config" when it cannot be read (also when the
    // program was built without an archive).
    // (Named with a trailing underscore because `default` is a C++ keyword.)
    static DfParams default_();
};

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace calmora::df
