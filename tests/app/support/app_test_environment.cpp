/*
 * Moves a test program's settings, data and cache into a temporary folder before the first test
 * runs. A static initializer registers a GoogleTest environment; its SetUp() sets the XDG
 * variables and makes a QCoreApplication if there is none. The two clearing functions resolve
 * their paths through those variables, so they must not be called before SetUp() has run.
 */
#include "support/app_test_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace calmora::testing {
namespace {

class AppTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_root = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_root->isValid());
        for (const char* name : {"config", "data", "cache"}) {
            ASSERT_TRUE(QDir(m_root->path()).mkpath(QString::fromLatin1(name)));
        }
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_root->path() + QStringLiteral("/config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_root->path() + QStringLiteral("/data")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_root->path() + QStringLiteral("/cache")));
        if (QCoreApplication::instance() == nullptr) {
            // QCoreApplication keeps a reference to argc and the argv pointer for its whole life,
            // so these outlive SetUp() as statics.
            static int argc = 1;
            static char arg0[] = "calmora-app-test";
            static char* argv[] = {arg0, nullptr};
            m_app = std::make_unique<QCoreApplication>(argc, argv);
        }
        s_root = m_root->path();
    }
    void TearDown() override {
        // The application goes first, while its folders still exist.
        m_app.reset();
        m_root.reset();
    }

    static inline QString s_root;

private:
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<QCoreApplication> m_app;
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppTestEnvironment);

} // namespace

QString appTestRoot() {
    return AppTestEnvironment::s_root;
}

void clearUserSettings() {
    QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
    settings.clear();
    settings.sync();
}

void clearAppSupportDirectory() {
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/Calmora"))
        .removeRecursively();
}

} // namespace calmora::testing
