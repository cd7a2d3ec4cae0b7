// What every account test needs: a Qt application with the XDG folders in a temporary folder,
// the HTTP stub with the backend and Google fakes, an injected clock and browser, and a way to
// wait for the account without blocking the stub.
#pragma once

#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

#include "account/account_manager.h"
#include "account/fakes.h"
#include "support/http_stub.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QUrl& url, std::ostream* out) {
    *out << url.toString().toStdString();
}
QT_END_NAMESPACE

namespace calmora {
inline void PrintTo(AccountManager::State state, std::ostream* out) {
    *out << (state == AccountManager::State::SignedIn    ? "SignedIn"
             : state == AccountManager::State::SignedOut ? "SignedOut"
                                                         : "SigningIn");
}
} // namespace calmora

namespace calmora::test {

// Creates the application once per process (offscreen) after pointing the XDG folders and HOME
// into a temporary folder. Safe to call from every test.
void ensureApplication();

// Runs the event loop until `done` holds or `timeoutMs` passes; returns `done()`.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000);

// Messages written through Qt logging while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
};

class AccountTest : public ::testing::Test {
protected:
    AccountTest();

    // Backend and Google on the stub, the session file in the temporary folder, a fixed clock,
    // and a browser that records the URLs it is asked to open.
    AccountConfig config();
    std::unique_ptr<AccountManager> makeAccount(AccountConfig config);
    std::unique_ptr<AccountManager> makeAccount() { return makeAccount(config()); }

    // Runs an e-mail operation to its end (operationFinished).
    void run(AccountManager& account, const std::function<void()>& operation);
    // accessToken() to its end; `context` as given.
    QString accessToken(AccountManager& account);

    QString sessionPath() const { return m_dir.filePath(QStringLiteral("Calmora/session.json")); }
    // Writes "session.json" as given.
    void writeSessionFile(const QByteArray& content, int mode = 0600);
    // Signs in alice@example.com (password "secret-1") through the fake.
    void signInAlice(AccountManager& account);
    // A loopback address where nothing listens.
    QUrl closedPortURL() const;

    QTemporaryDir m_dir;
    HttpStub stub;
    BackendFake backend{stub};
    GoogleFake google{stub};
    QDateTime now;
    QList<QUrl> opened;
    bool browserOpens = true;
};

} // namespace calmora::test
