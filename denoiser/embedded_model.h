// The model archive compiled into the program as a constant resource.
//
// The build embeds the file named by the CMake cache variable CALMORA_MODEL_ARCHIVE (by default
// resources/Kestrin3_onnx.tar.gz). When that file does not exist the resource is empty, and
// `DfParams::default_()` then fails fatally.
//
// Threads: [any thread]; the bytes live for the whole process and are never written.
#pragma once

#include <cstdint>
#include <span>

namespace calmora::df {

std::span<const std::uint8_t> embeddedModelArchive() noexcept;

}  // namespace calmora::df
