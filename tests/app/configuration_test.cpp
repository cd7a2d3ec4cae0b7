// The constants of the default build (no backend, no Google id), the backend URL rule and the
// application's folder.
#include "app/configuration.h"
#include "support/app_test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace calmora {
namespace {

// Compares the build's constants with fixed values, runs a table of texts through
// backendUrlFrom(), and checks the folder made by appSupportDirectory() on the real file system.
// An unconfigured build still returns a placeholder URL rather than an empty one, so
// isConfigured() is what tells the two apart. The two folder tests delete the data folder under
// the test root, and the last one recreates it so that later tests find it.
TEST(Configuration, DefaultBuildHasNoBackendAndAnInvalidWebsite) {
    EXPECT_EQ(Calmora::Supabase::urlString(), QString());
    EXPECT_EQ(Calmora::Supabase::publishableKey(), QString());
    EXPECT_FALSE(Calmora::Supabase::isConfigured());
    EXPECT_EQ(Calmora::Supabase::url(), QUrl(QStringLiteral("https://unconfigured.invalid/")));
    EXPECT_EQ(Calmora::googleClientID(), QString());

    const QUrl website = Calmora::websiteURL();
    EXPECT_TRUE(website.isValid());
    EXPECT_EQ(website.scheme(), QStringLiteral("https"));
    EXPECT_TRUE(website.host().endsWith(QStringLiteral(".invalid")));
    EXPECT_FALSE(website.path().endsWith(u'/'));
}

TEST(Configuration, BackendUrlTakesOnlyAbsoluteHttpUrlsWithAHost) {
    const QUrl placeholder(QStringLiteral("https://unconfigured.invalid/"));
    struct Case {
        const char* text;
        const char* expected; // null: the placeholder
    };
    for (const Case c :
         {Case{"", nullptr},
          {"not a url", nullptr},
          {"ftp://x", nullptr},
          {"https://", nullptr},
          {"/auth/v1", nullptr},
          {"mailto:someone@example.invalid", nullptr},
          {"https://exa mple.invalid", nullptr},
          {"https://project.backend.invalid", "https://project.backend.invalid"},
          {"HTTP://Local.Backend.invalid:8080/base", "http://local.backend.invalid:8080/base"}}) {
        SCOPED_TRACE(c.text);
        const QUrl url = backendUrlFrom(QString::fromUtf8(c.text));
        EXPECT_EQ(url, c.expected ? QUrl(QString::fromUtf8(c.expected)) : placeholder);
    }
}

TEST(Configuration, AppSupportDirectoryIsCreatedOwnerOnlyWithItsParents) {
    const QString data = testing::appTestRoot() + QStringLiteral("/data");
    testing::clearAppSupportDirectory();
    ASSERT_TRUE(QDir(data).removeRecursively());

    const QString path = appSupportDirectory();
    EXPECT_EQ(path, data + QStringLiteral("/Calmora"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // An existing folder is used as it is.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0750), 0);
    // The mode must still be 0750 afterwards: 0700 applies when the folder is created and is not
    // enforced on one that exists.
    EXPECT_EQ(appSupportDirectory(), path);
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST(Configuration, AppSupportDirectoryIsReturnedWhenItCannotBeCreated) {
    const QString data = testing::appTestRoot() + QStringLiteral("/data");
    ASSERT_TRUE(QDir(data).removeRecursively());
    QFile blocker(data); // a file where the data folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // The path comes back even though no folder can be made below a regular file, so a returned
    // path does not prove that the folder exists.
    EXPECT_EQ(appSupportDirectory(), data + QStringLiteral("/Calmora"));
    EXPECT_FALSE(QFileInfo(data + QStringLiteral("/Calmora")).isDir());

    ASSERT_TRUE(QFile::remove(data));
    ASSERT_TRUE(QDir().mkpath(data));
}

} // namespace
} // namespace calmora
