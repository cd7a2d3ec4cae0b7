/*
 * Unpacks a gzip-compressed tar archive held in memory into the bytes of three networks and a
 * parsed configuration. The archive is walked once, front to back: each header yields a path, the
 * path's last component selects a member kind, and that kind decides whether the content is
 * stored, parsed, only checked or skipped. Members may therefore come in any order and under any
 * directory. Most failures return an `Error`, while an undecodable path, an unsound version text
 * or an unusable embedded archive is fatal.
 */
#include "denoiser/df_params.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <string_view>

#include "denoiser/embedded_model.h"

namespace calmora::df {

namespace {

// Lets the owning pointer release the reader on every return path of `from_bytes`, including the
// early errors.
struct ArchiveDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// The text belongs to the reader, so it is copied into a string that outlives it. The fallback
// covers a reader that recorded no message.
std::string archiveMessage(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

// The last component of a member path: empty and "." components are not components
// ("a//b/./enc.onnx/" ends in "enc.onnx").
std::string_view lastComponent(std::string_view path) {
    while (!path.empty()) {
        const std::size_t slash = path.find_last_of('/');
        // For "a/enc.onnx/" the first pass finds an empty component and cuts the path to
        // "a/enc.onnx"; the second returns "enc.onnx". The result is a view into the caller's
        // path, not a copy.
        const std::string_view last =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!last.empty() && last != ".") return last;
        if (slash == std::string_view::npos) return {};
        path = path.substr(0, slash);
    }
    return {};
}

// Reads the current member's content to its end, appending to `out`.
Result<void> readContent(archive* a, std::vector<std::uint8_t>& out) {
    std::uint8_t block[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block, sizeof block);
        if (n == 0) return {};
        // Any negative count fails the read, warnings included, although a header with a warning
        // is accepted.
        if (n < 0) return Error(archiveMessage(a, "could not read a model tar entry"));
        out.insert(out.end(), block, block + n);
    }
}

enum class Member { Enc, ErbDec, DfDec, Config, Version, Other };

Member classify(std::string_view name) {
    if (name == "enc.onnx") return Member::Enc;
    if (name == "erb_dec.onnx") return Member::ErbDec;
    if (name == "df_dec.onnx") return Member::DfDec;
    if (name == "config.ini") return Member::Config;
    if (name == "version.txt") return Member::Version;
    return Member::Other;
}

// The size test comes first, so empty or one-byte input gives false without being indexed.
bool isGzip(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

}  // namespace

bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        std::uint32_t code = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, code = lead & 0x07u;
        } else {
            // A continuation byte in lead position, or a lead of 0xF8 and above, ends up here.
            return false;
        }
        // `i` is below the size, so the subtraction cannot wrap; this check keeps `bytes[i + k]`
        // in range for a sequence cut off at the end.
        if (bytes.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. E2 82 AC gives
        // 0x20AC, which is at least 0x800 and passes. Surrogates and values past 0x10FFFF fail
        // too.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

Result<DfParams> DfParams::from_bytes(std::span<const std::uint8_t> bytes) {
    DfParams params;

    // Setting up the reader is "starting the member list"; opening it already decompresses and
    // inspects the first header, so a failure to open is a failure to read the first entry.
    ArchivePtr reader(archive_read_new());
    if (!reader) {
        return Error("could not create an archive reader")
            .context("Could not extract models from tar file.");
    }
    archive* a = reader.get();
    if (archive_read_support_filter_gzip(a) != ARCHIVE_OK ||
        archive_read_support_format_tar(a) != ARCHIVE_OK) {
        return Error(archiveMessage(a, "gzip or tar reading is not available"))
            .context("Could not extract models from tar file.");
    }
    // The input must be gzip data: the reader would otherwise also accept a bare tar stream.
    if (!isGzip(bytes)) {
        return Error("not gzip data").context("Could not open model tar entry.");
    }
    // The reader works on the caller's memory without copying it, so `bytes` must stay valid until
    // the loop ends.
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return Error(archiveMessage(a, "could not read the archive"))
            .context("Could not open model tar entry.");
    }

    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_WARN still delivers a usable header (e.g. a name it could not convert to the
        // locale); the path check below decides about the name.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return Error(archiveMessage(a, "could not read a tar header"))
                .context("Could not open model tar entry.");
        }

        const char* path = archive_entry_pathname(entry);
        if (path == nullptr) path = archive_entry_pathname_utf8(entry);
        if (path == nullptr) fatal("could not decode the path of a model tar entry");

        switch (classify(lastComponent(path))) {
        case Member::Enc:
            if (auto read = readContent(a, params.enc); !read) return std::move(read).error();
            break;
        case Member::ErbDec:
            if (auto read = readContent(a, params.erb_dec); !read) return std::move(read).error();
            break;
        case Member::DfDec:
            if (auto read = readContent(a, params.df_dec); !read) return std::move(read).error();
            break;
        case Member::Config: {
            std::vector<std::uint8_t> content;
            auto read = readContent(a, content);
            // The UTF-8 check runs only after a successful read, so a read error keeps its own
            // message; both then get the same context.
            if (read && !isValidUtf8(content)) read = Error("stream did not contain valid UTF-8");
            if (!read) return std::move(read).error().context("Could not load config from tar file.");
            auto document = IniDocument::parse(
                std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
            if (!document) {
                return std::move(document).error().context("Could not load config from tar file.");
            }
            params.config = std::move(document).value();
            break;
        }
        case Member::Version: {
            // The text names the model; nothing reads it, but it must be sound.
            std::vector<std::uint8_t> content;
            if (!readContent(a, content) || !isValidUtf8(content)) {
                fatal("Could not read version.txt");
            }
            break;
        }
        case Member::Other:
            break;  // skipped; the reader moves past its content
        }
    }
    // A member that never appeared is not reported here: its field simply stays as
    // default-constructed.
    return params;
}

DfParams DfParams::default_() {
    auto params = from_bytes(embeddedModelArchive());
    // The detailed error is dropped for a fixed message, and callers need no failure path.
    if (!params) fatal("Could not load model config");
    return std::move(params).value();
}

}  // namespace calmora::df
