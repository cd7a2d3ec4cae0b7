// Fuzzing harness: reading the account's session file ("session.json").
//
// Input: the file's bytes, written into a private data folder (a new temporary folder removed at
// exit). An account restores it at construction, and its published values are read as the views
// read them; then the check of a restored session against the backend is let run once. The
// backend is http://127.0.0.1:1/, refused at once: nothing leaves the machine, and each account
// is destroyed with whatever request it still has open. Crashes, sanitizer reports, leaks and a
// signed-out account that publishes an e-mail address are findings.
#include <QCoreApplication>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "account/account_manager.h"
#include "fuzz_check.h"

namespace {

std::string& privateFolder() {
    static std::string folder;
    return folder;
}

// The session file's path, after making a private data folder and the application on first use.
const std::string& sessionFile() {
    static const std::string path = [] {
        char folderTemplate[] = "/tmp/calmora-fuzz-session-XXXXXX";
        if (::mkdtemp(folderTemplate) == nullptr) calmora::fuzz::fail("cannot make a folder");
        privateFolder() = folderTemplate;
        ::setenv("XDG_DATA_HOME", folderTemplate, 1);
        std::atexit([] { std::filesystem::remove_all(privateFolder()); });
        static int argc = 1;
        static char name[] = "session_file_fuzzer";
        static char* argv[] = {name, nullptr};
        static QCoreApplication application(argc, argv);
        // The account warns about every refused request: not a finding.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return std::string(folderTemplate) + "/Calmora/session.json";
    }();
    return path;
}

calmora::AccountConfig loopbackConfig(const std::string& file) {
    calmora::AccountConfig config;
    config.backendURLString = QStringLiteral("http://127.0.0.1:1/");
    config.backendURL = QUrl(config.backendURLString);
    config.publishableKey = QStringLiteral("fuzz-key");
    config.websiteURL = QUrl(QStringLiteral("http://127.0.0.1:1/"));
    config.googleTokenURL = QUrl(QStringLiteral("http://127.0.0.1:1/token"));
    config.googleAuthorizeURL = QUrl(QStringLiteral("http://127.0.0.1:1/authorize"));
    config.sessionFilePath = QString::fromStdString(file);
    config.transferTimeoutMs = 1000;
    config.openURL = [](const QUrl&) { return true; };
    return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using calmora::AccountManager;
    using calmora::fuzz::check;
    const std::string& file = sessionFile();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    {
        AccountManager account(loopbackConfig(file));
        check(account.state() != AccountManager::State::SigningIn, "restored while signing in");
        if (account.state() == AccountManager::State::SignedOut) {
            check(account.email().isEmpty(), "signed out with an e-mail address");
            check(account.displayName().isEmpty(), "signed out with a name");
        }
        (void)account.avatarURL().toString();
        // The session's check against the backend starts (and meets a refused port).
        QCoreApplication::processEvents();
        (void)account.state();
    }
    QCoreApplication::processEvents();
    return 0;
}
