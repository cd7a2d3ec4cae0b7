/*
 * Makes random names, deletes files without reporting failure and tells whether two paths lead to
 * one file. The functions share no state; RemoveGuard's destructor calls removeQuietly, which
 * therefore must not throw.
 */
#include "cleaner/temp_files.h"

#include <array>
#include <random>

namespace calmora::temp_files {

std::string newUuid() {
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
        // Each draw supplies four bytes, lowest first, so four draws fill the array.
        const unsigned v = device();
        for (size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<unsigned char>(v >> (8 * j));
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string text;
    text.reserve(36);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

void removeQuietly(const std::filesystem::path& file) noexcept {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec)) {
        // Compares file identity, not spelling, so two hard links to one file match; on an error
        // the names decide below.
        const bool same = std::filesystem::equivalent(a, b, ec);
        if (!ec) {
            return same;
        }
    }
    std::error_code ea;
    std::error_code eb;
    // Resolves the part of the path that exists and normalises the rest, so a file not yet created
    // can be compared.
    const auto na = std::filesystem::weakly_canonical(a, ea);
    const auto nb = std::filesystem::weakly_canonical(b, eb);
    if (ea || eb) {
        return a.lexically_normal() == b.lexically_normal();
    }
    return na == nb;
}

} // namespace calmora::temp_files
