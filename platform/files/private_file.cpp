/*
 * Creates files that must not exist yet, and replaces a file's content in one step. The two create
 * functions share one path and differ only in the mode they pass; failure there throws.
 * Replacement fills a temporary sibling first and renames it over the target last, turning
 * failures into false.
 */
#include "platform/files/private_file.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace calmora::files {

namespace {

// O_EXCL makes the open fail when the name is taken, even by a dangling symbolic link. O_CLOEXEC
// keeps the descriptor out of programs started with exec.
int openExclusive(const std::filesystem::path& file, mode_t mode) {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

void createExclusive(const std::filesystem::path& file, mode_t mode) {
    const int fd = openExclusive(file, mode);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("The file couldn't be created", file,
                                                std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
}

// One write may accept only part of the bytes, so the accepted part is dropped and the rest tried
// again.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

void createPrivateFile(const std::filesystem::path& file) {
    createExclusive(file, 0600);
}

void createNewFile(const std::filesystem::path& file) {
    createExclusive(file, 0666);
}

bool replacePrivateFile(const std::filesystem::path& file, std::string_view bytes) noexcept {
    try {
        std::random_device device;
        // The same folder keeps both names on one file system, which rename needs. If the random
        // name is taken, the exclusive open fails and the call returns false.
        const std::filesystem::path temporary =
            file.parent_path() /
            ("." + file.filename().string() + "." + std::to_string(device()) + ".tmp");
        // Open with mode 0600 so that no other user can open the file while it is written; the
        // mode is also set explicitly because O_CREAT's mode is filtered by the umask, which can
        // only remove bits.
        const int fd = openExclusive(temporary, 0600);
        if (fd < 0) {
            return false;
        }
        // The chain stops at its first failure, but close runs either way. Syncing before the
        // rename keeps the new name from pointing at data not yet on disk.
        const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed || ::rename(temporary.c_str(), file.c_str()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace calmora::files
