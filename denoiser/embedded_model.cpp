#include "denoiser/embedded_model.h"

// The archive's bytes are pulled in by the assembler at build time (no generated source, no file
// read at run time). The build passes the path of its private copy of the archive, which is empty
// when no archive exists.
#ifndef CALMORA_EMBEDDED_ARCHIVE_PATH
#error "CALMORA_EMBEDDED_ARCHIVE_PATH must name the archive to embed"
#endif

asm(".pushsection .rodata.calmora_model_archive, \"a\", @progbits\n"
    ".balign 16\n"
    ".globl calmora_model_archive_begin\n"
    "calmora_model_archive_begin:\n"
    ".incbin \"" CALMORA_EMBEDDED_ARCHIVE_PATH "\"\n"
    ".globl calmora_model_archive_end\n"
    "calmora_model_archive_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" {
extern const std::uint8_t calmora_model_archive_begin[];
extern const std::uint8_t calmora_model_archive_end[];
}

namespace calmora::df {

std::span<const std::uint8_t> embeddedModelArchive() noexcept {
    // The two symbols delimit one block; compare addresses rather than subtract pointers into
    // what the language sees as two different arrays.
    const auto begin = reinterpret_cast<std::uintptr_t>(calmora_model_archive_begin);
    const auto end = reinterpret_cast<std::uintptr_t>(calmora_model_archive_end);
    return {calmora_model_archive_begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace calmora::df
