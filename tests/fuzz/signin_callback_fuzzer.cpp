// Fuzzing harness: the URL through which the browser returns after a Google sign-in.
//
// Input: one byte choosing the flow (even: the backend's hosted flow, "calmora://..."; odd: the
// native flow with a client id, whose callback must carry the sign-in's "state"), then the URL's
// text. Every "@STATE@" in the text is replaced by the pending sign-in's state, so that inputs
// reach past that check. A sign-in is started (the browser is a function that accepts any URL),
// the URL is handed to the account, and the account is destroyed at once: the code exchange it
// may start goes to http://127.0.0.1:1/, refused, and the event loop is not run. Crashes,
// sanitizer reports, leaks and an account left signed in by a callback alone are findings.
#include <QCoreApplication>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "account/account_manager.h"
#include "fuzz_check.h"

namespace {

std::string& privateFolder() {
    static std::string folder;
    return folder;
}

// A session path in a private folder that never holds a session, after making the folder and the
// application on first use.
const QString& sessionFile() {
    static const QString path = [] {
        char folderTemplate[] = "/tmp/calmora-fuzz-callback-XXXXXX";
        if (::mkdtemp(folderTemplate) == nullptr) calmora::fuzz::fail("cannot make a folder");
        privateFolder() = folderTemplate;
        ::setenv("XDG_DATA_HOME", folderTemplate, 1);
        std::atexit([] { std::filesystem::remove_all(privateFolder()); });
        static int argc = 1;
        static char name[] = "signin_callback_fuzzer";
        static char* argv[] = {name, nullptr};
        static QCoreApplication application(argc, argv);
        // The account logs callbacks without a code: not a finding.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return QString::fromLocal8Bit(folderTemplate) + QStringLiteral("/Calmora/session.json");
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using calmora::AccountManager;
    using calmora::fuzz::check;
    if (size == 0) return 0;
    const bool native = (data[0] & 1) != 0;
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1),
                                     static_cast<qsizetype>(size - 1));

    calmora::AccountConfig config;
    config.backendURLString = QStringLiteral("http://127.0.0.1:1/");
    config.backendURL = QUrl(config.backendURLString);
    config.publishableKey = QStringLiteral("fuzz-key");
    config.websiteURL = QUrl(QStringLiteral("http://127.0.0.1:1/"));
    if (native) config.googleClientID = QStringLiteral("123-abc.apps.googleusercontent.com");
    config.googleAuthorizeURL = QUrl(QStringLiteral("http://127.0.0.1:1/authorize"));
    config.googleTokenURL = QUrl(QStringLiteral("http://127.0.0.1:1/token"));
    config.sessionFilePath = sessionFile();
    QString state;
    config.openURL = [&state](const QUrl& url) {
        state = QUrlQuery(url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
        return true;
    };

    AccountManager account(std::move(config));
    account.signInWithGoogle();
    check(account.state() == AccountManager::State::SigningIn, "sign-in pending");
    text.replace(QStringLiteral("@STATE@"), state);
    account.handleCallback(QUrl(text));
    account.handleCallback(QUrl(text, QUrl::StrictMode));
    check(account.state() != AccountManager::State::SignedIn, "signed in by a callback alone");
    (void)account.errorMessage();
    return 0;
}
