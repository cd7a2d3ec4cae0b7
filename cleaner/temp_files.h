// Temporary and staged files of the cleaner.
#pragma once

#include <filesystem>
#include <string>

#include "platform/files/private_file.h"

namespace calmora::temp_files {

// A new random (version 4) UUID as 36 upper-case hexadecimal digits and dashes.
std::string newUuid();

// createPrivateFile and createNewFile: see platform/files/private_file.h.
using files::createNewFile;
using files::createPrivateFile;

// Removes the file; errors are ignored.
void removeQuietly(const std::filesystem::path& file) noexcept;

// True when both names lead to the same file, or, for a name that does not exist, when the two
// names are the same after normalisation.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes a file when it goes out of scope, unless released.
class RemoveGuard {
public:
    explicit RemoveGuard(std::filesystem::path file) : m_file(std::move(file)) {}
    ~RemoveGuard() {
        if (m_armed) {
            removeQuietly(m_file);
        }
    }
    RemoveGuard(const RemoveGuard&) = delete;
    RemoveGuard& operator=(const RemoveGuard&) = delete;
    void release() noexcept { m_armed = false; }

private:
    std::filesystem::path m_file;
    bool m_armed = true;
};

} // namespace calmora::temp_files
