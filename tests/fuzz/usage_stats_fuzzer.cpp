// Fuzzing harness: reading the usage statistics file ("usage-stats.json").
//
// Input: the file's bytes, written into a private data folder (XDG_DATA_HOME of this process, a
// new temporary folder removed at exit). The statistics are loaded with a fixed clock and read as
// the views read them; then 31 s of use are added, which saves, and a second instance must load
// exactly what the first one holds. Crashes, sanitizer reports, leaks, values that are not finite
// and a broken round trip are findings.
#include <QDateTime>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "app/usage_stats.h"
#include "fuzz_check.h"

namespace {

std::string& privateFolder() {
    static std::string folder;
    return folder;
}

// The statistics file's path, after making a private data folder on first use.
const std::string& statisticsFile() {
    static const std::string path = [] {
        char folderTemplate[] = "/tmp/calmora-fuzz-stats-XXXXXX";
        if (::mkdtemp(folderTemplate) == nullptr) calmora::fuzz::fail("cannot make a folder");
        privateFolder() = folderTemplate;
        ::setenv("XDG_DATA_HOME", folderTemplate, 1);
        std::atexit([] { std::filesystem::remove_all(privateFolder()); });
        return calmora::UsageStats::filePath().toStdString();
    }();
    return path;
}

QDateTime fixedNow() {
    return QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using calmora::UsageStats;
    using calmora::fuzz::check;
    const std::string& file = statisticsFile();
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    std::filesystem::remove(folder / "usage-stats.unreadable.json");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    UsageStats stats(fixedNow);
    for (const double seconds : stats.days()) check(std::isfinite(seconds), "day values finite");
    check(std::isfinite(stats.fileSeconds()), "file seconds finite");
    check(stats.lastWeek().size() == 7, "a week has seven days");
    (void)UsageStats::format(stats.today());
    (void)stats.daysVariant();

    stats.add(31.0); // saves
    const UsageStats reloaded(fixedNow);
    check(reloaded.days() == stats.days(), "saved days read back");
    check(reloaded.filesCleaned() == stats.filesCleaned(), "saved file count reads back");
    check(reloaded.fileSeconds() == stats.fileSeconds(), "saved file seconds read back");
    return 0;
}
