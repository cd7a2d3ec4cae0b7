// The browser's way back: the start URL goes to the "browser" (a URL handler that plays the
// user at Google or at the backend), which launches the application binary with the callback
// URL; the launch hands it to the running instance, whose account signs in. Over all flows the
// log holds no secret.
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcess>
#include <QSignalSpy>

#include "account/account_test_support.h"
#include "account/single_instance.h"

namespace calmora::test {
namespace {

using State = AccountManager::State;

// Plays the browser: answers each start URL by launching the application binary with the
// callback, as the desktop does for its URL scheme.
class Browser : public QObject {
    Q_OBJECT
public:
    std::function<QUrl(const QUrl&)> respond;
    QList<int> exitCodes;
    QString output;

    Q_INVOKABLE void openUrl(const QUrl& url) {
        const QUrl callback = respond(url);
        auto* process = new QProcess(this);
        process->setProcessChannelMode(QProcess::MergedChannels);
        connect(process, &QProcess::finished, this, [this, process](int code) {
            exitCodes.append(code);
            output += QString::fromUtf8(process->readAll());
            process->deleteLater();
        });
        process->start(QStringLiteral(CALMORA_APP_PATH), {QString::fromUtf8(callback.toEncoded())});
    }
};

class CallbackEndToEnd : public AccountTest {
protected:
    CallbackEndToEnd() {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "openUrl");
    }
    ~CallbackEndToEnd() override { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }

    // The account as the application makes it: the real browser opener.
    std::unique_ptr<AccountManager> appAccount(bool native) {
        AccountConfig cfg = config();
        cfg.openURL = nullptr;
        if (native) {
            cfg.googleClientID = QStringLiteral("123456789012-abc.apps.example");
        }
        auto account = makeAccount(cfg);
        QObject::connect(&instance, &SingleInstance::urlReceived, account.get(),
                         &AccountManager::handleCallback);
        return account;
    }

    // Every secret that crossed the stub: passwords, tokens, codes, verifiers, nonces.
    QStringList secrets() const {
        QStringList found;
        for (const HttpRequest& r : stub.requests()) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            for (const char* key :
                 {"password", "refresh_token", "id_token", "nonce", "auth_code", "code_verifier"}) {
                found.append(body.value(QLatin1String(key)).toString());
            }
            const auto form = decodeForm(r.body);
            found.append(form.value(QStringLiteral("code")));
            found.append(form.value(QStringLiteral("code_verifier")));
            found.append(QString::fromUtf8(r.header("Authorization").mid(7)));
        }
        found.removeAll(QString());
        found.removeDuplicates();
        return found;
    }

    Browser browser;
    SingleInstance instance;
};

TEST_F(CallbackEndToEnd, LaunchWithTheCallbackSignsTheRunningAccountIn) {
    QLoggingCategory::setFilterRules(QStringLiteral("calmora.*=true"));
    LogCapture log;
    ASSERT_TRUE(instance.listen());
    struct Flow {
        const char* name;
        bool native;
        std::function<QUrl(const QUrl&)> respond;
        State state;
        QString email;
    };
    const std::vector<Flow> flows = {
        {"native", true, [this](const QUrl& url) { return google.authorize(url); }, State::SignedIn,
         QStringLiteral("ada@example.com")},
        {"hosted", false,
         [this](const QUrl& url) {
             return backend.authorizeHosted(url, QStringLiteral("grace@example.com"));
         },
         State::SignedIn, QStringLiteral("grace@example.com")},
        {"native without code", true,
         [](const QUrl& url) {
             const QUrlQuery query(url);
             return QUrl(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded) +
                         QStringLiteral("?error=access_denied&state=") +
                         query.queryItemValue(QStringLiteral("state")));
         },
         State::SignedOut, QString()},
    };
    for (const Flow& f : flows) {
        SCOPED_TRACE(f.name);
        QFile::remove(sessionPath());
        browser.exitCodes.clear();
        browser.respond = f.respond;
        auto account = appAccount(f.native);
        account->signInWithGoogle();
        ASSERT_TRUE(waitFor([&] { return !browser.exitCodes.isEmpty(); }, 20000));
        EXPECT_EQ(browser.exitCodes.first(), 0) << browser.output.toStdString();
        ASSERT_TRUE(waitFor([&] { return account->state() != State::SigningIn; }));
        EXPECT_EQ(account->state(), f.state) << account->errorMessage().toStdString();
        EXPECT_EQ(account->email(), f.email);
    }
    // An e-mail sign-in and a sign-out with its logout add a password and bearer tokens.
    {
        auto account = appAccount(false);
        signInAlice(*account);
        account->signOut();
        ASSERT_TRUE(
            waitFor([&] { return !stub.requests(QStringLiteral("/auth/v1/logout")).isEmpty(); }));
    }
    const QString captured = log.lines().join('\n') + '\n' + browser.output;
    EXPECT_TRUE(captured.contains(QStringLiteral("Calmora sign-in callback without code: ")));
    const QStringList all = secrets();
    EXPECT_TRUE(all.contains(QStringLiteral("secret-1")));
    EXPECT_GE(all.size(), 6);
    for (const QString& secret : all) {
        EXPECT_FALSE(captured.contains(secret)) << "a secret reached the log";
    }
    QLoggingCategory::setFilterRules(QString());
}

TEST_F(CallbackEndToEnd, LaunchWithoutInstanceExitsAndLaunchWithoutURLReopens) {
    const QString launcher = QStringLiteral(CALMORA_CALLBACK_LAUNCHER);
    // No instance: the URL is dropped and the launch would start the application.
    EXPECT_EQ(QProcess::execute(launcher, {QStringLiteral("calmora://auth-callback?code=x")}), 3);
    ASSERT_TRUE(instance.listen());
    QSignalSpy reopened(&instance, &SingleInstance::reopenRequested);
    QSignalSpy urls(&instance, &SingleInstance::urlReceived);
    QProcess process;
    process.start(launcher, {});
    ASSERT_TRUE(waitFor([&] { return process.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(reopened.count(), 1);
    EXPECT_EQ(urls.count(), 0);
    // A second instance does not take over the socket of the running one.
    SingleInstance second;
    EXPECT_FALSE(second.listen());
    // A message past 8 KiB is refused, and the instance keeps serving.
    QLocalSocket flood;
    flood.connectToServer(SingleInstance::defaultSocketPath());
    ASSERT_TRUE(flood.waitForConnected(5000));
    flood.write("open calmora://auth-callback?code=" + QByteArray(9000, 'x') + "\n");
    ASSERT_TRUE(waitFor([&] { return flood.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(urls.count(), 0);
    process.start(launcher, {QStringLiteral("calmora://auth-callback?code=y")});
    ASSERT_TRUE(waitFor([&] { return process.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(process.exitCode(), 0);
    ASSERT_EQ(urls.count(), 1);
    EXPECT_EQ(urls.first().first().toUrl(), QUrl(QStringLiteral("calmora://auth-callback?code=y")));
}

} // namespace
} // namespace calmora::test

#include "callback_e2e_test.moc"
