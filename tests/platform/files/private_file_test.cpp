// Private files: owner-only from the first byte under any umask, replaced whole, and nothing left
// behind when a replace fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/private_file.h"

namespace calmora::files {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
protected:
    PrivateFile() {
        // The process id and test name give each test its own folder, even when test programs run
        // side by side.
        m_dir = fs::temp_directory_path() /
                ("calmora-files-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    ~PrivateFile() override { fs::remove_all(m_dir); }

    // lstat describes a link itself rather than its target. A file that cannot be examined gives
    // -1, which no real mode equals.
    static int mode(const fs::path& file) {
        struct stat info {};
        return ::lstat(file.c_str(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    size_t entries() const {
        return size_t(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()));
    }

    fs::path m_dir;
};

TEST_F(PrivateFile, ReplaceWritesOwnerOnlyWholeFilesUnderAnyUmask) {
    // With umask 0 nothing is masked off, so the 0600 below has to come from the code under test.
    // The checks are EXPECT, not ASSERT, so that a failure still reaches the line that restores
    // the umask.
    const mode_t previous = ::umask(0);
    const fs::path file = m_dir / "session.json";
    EXPECT_TRUE(replacePrivateFile(file, "first"));
    EXPECT_EQ(mode(file), 0600);
    // An existing file readable by others is replaced by an owner-only one.
    fs::permissions(file, fs::perms(0644));
    EXPECT_TRUE(replacePrivateFile(file, std::string(100000, 'x')));
    ::umask(previous);
    EXPECT_EQ(mode(file), 0600);
    EXPECT_EQ(read(file), std::string(100000, 'x'));
    // A count of one means that no temporary file stays beside session.json after two
    // replacements.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(PrivateFile, FailedReplaceKeepsTheOldAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        fs::path target;
    };
    // The child makes the folder non-empty, so no file can be renamed over it.
    fs::create_directories(m_dir / "occupied" / "child");
    for (const Case& c : {Case{"target is a non-empty folder", m_dir / "occupied"},
                          Case{"folder missing", m_dir / "missing" / "session.json"}}) {
        SCOPED_TRACE(c.name);
        const size_t before = entries();
        EXPECT_FALSE(replacePrivateFile(c.target, "new"));
        EXPECT_EQ(entries(), before);
    }
    EXPECT_TRUE(fs::is_directory(m_dir / "occupied" / "child"));
}

TEST_F(PrivateFile, CreateRefusesExistingFilesAndLinks) {
    const fs::path file = m_dir / "render.caf";
    createPrivateFile(file);
    EXPECT_EQ(mode(file), 0600);
    EXPECT_THROW(createPrivateFile(file), fs::filesystem_error);
    // The link dangles on purpose: a create that followed it would make the file elsewhere, which
    // the last check would find.
    fs::create_symlink(m_dir / "elsewhere", m_dir / "link");
    EXPECT_THROW(createPrivateFile(m_dir / "link"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
}

} // namespace
} // namespace calmora::files
