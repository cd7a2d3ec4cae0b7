// Files that hold private data (sessions, temporary renders): created without following a
// symbolic link, readable and writable by the owner only from their first byte, whatever the
// process's umask.
#pragma once

#include <filesystem>
#include <string_view>

namespace calmora::files {

// Creates an empty file that must not exist yet (no symbolic link is followed), readable and
// writable by the owner only. Throws std::filesystem::filesystem_error.
void createPrivateFile(const std::filesystem::path& file);

// Like createPrivateFile, with the usual permissions (0666 less the process's umask).
void createNewFile(const std::filesystem::path& file);

// Replaces `file` with one holding exactly `bytes`: a new owner-only file is created in the same
// folder, written, flushed to disk and renamed over `file`, so a reader sees either the old or the
// new content, never a part. Returns false on any failure, leaving `file` as it was and no
// temporary file behind. [any thread]; concurrent calls for one file: the last rename wins.
bool replacePrivateFile(const std::filesystem::path& file, std::string_view bytes) noexcept;

} // namespace calmora::files
