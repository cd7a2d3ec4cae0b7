/*
 * Puts account tests in a private environment and drives an AccountManager through its
 * asynchronous operations. The fixture's constructor creates the application and starts the stub;
 * config() then points the backend and Google URLs at that stub, so it has to run after the start.
 * Operations are begun by the test and awaited through the event loop, which also lets the stub
 * answer on the same thread. Log capture works through file-level globals, so one capture may live
 * at a time.
 */
#include "account/account_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMutex>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <sys/stat.h>

namespace calmora::test {

namespace {

// Guards g_log, which messages from other threads may reach while a test reads or deletes it.
QMutex g_logMutex;
QStringList* g_log = nullptr;
QtMessageHandler g_previous = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        // The lock ends with this block, before the previous handler runs: the mutex is not
        // recursive, so a handler that logs again would otherwise deadlock.
        QMutexLocker lock(&g_logMutex);
        if (g_log) {
            g_log->append(message);
        }
    }
    if (g_previous) {
        g_previous(type, context, message);
    }
}

} // namespace

void ensureApplication() {
    if (QCoreApplication::instance()) {
        return;
    }
    // The environment must be complete before QGuiApplication is constructed, since Qt picks its
    // platform plugin there.
    static QTemporaryDir home;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "XDG_STATE_HOME"}) {
        const QString dir = home.filePath(QString::fromLatin1(name));
        QDir().mkpath(dir);
        // Qt expects the runtime directory to be accessible to its owner alone (0700).
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, QFile::encodeName(dir));
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps references to argc and argv, so they must outlive this function.
    static int argc = 1;
    static char name[] = "account_tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    return QTest::qWaitFor(done, timeoutMs);
}

LogCapture::LogCapture() {
    // Held until the constructor ends, so a message from another thread waits until g_previous is
    // set too.
    QMutexLocker lock(&g_logMutex);
    g_log = new QStringList;
    g_previous = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture() {
    // The handler goes back first; a message already inside captureMessage then finds either the
    // live list or null.
    qInstallMessageHandler(g_previous);
    QMutexLocker lock(&g_logMutex);
    delete g_log;
    g_log = nullptr;
}

QStringList LogCapture::lines() const {
    QMutexLocker lock(&g_logMutex);
    return g_log ? *g_log : QStringList();
}

AccountTest::AccountTest() {
    ensureApplication();
    EXPECT_TRUE(m_dir.isValid());
    EXPECT_TRUE(stub.start());
    now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    backend.accounts.insert(QStringLiteral("alice@example.com"),
                            {QStringLiteral("secret-1"), true, QStringLiteral("Alice Example"),
                             QStringLiteral("https://images.example/alice.png")});
}

AccountConfig AccountTest::config() {
    AccountConfig c;
    c.backendURL = stub.baseURL();
    c.backendURLString = c.backendURL.toString();
    c.publishableKey = QStringLiteral("sb_publishable_TestKey_0123456789abcdefghijklmno");
    c.websiteURL = QUrl(QStringLiteral("https://calmora.invalid/"));
    c.googleAuthorizeURL = QUrl(stub.baseURL().toString() + QStringLiteral("/o/oauth2/v2/auth"));
    c.googleTokenURL = QUrl(stub.baseURL().toString() + QStringLiteral("/token"));
    c.sessionFilePath = sessionPath();
    c.transferTimeoutMs = 5000;
    c.clock = [this] { return now; };
    c.openURL = [this](const QUrl& url) {
        opened.append(url);
        return browserOpens;
    };
    return c;
}

std::unique_ptr<AccountManager> AccountTest::makeAccount(AccountConfig c) {
    return std::make_unique<AccountManager>(std::move(c));
}

void AccountTest::run(AccountManager& account, const std::function<void()>& operation) {
    // The spy exists before the operation starts, so a signal emitted during the call itself is
    // counted.
    QSignalSpy finished(&account, &AccountManager::operationFinished);
    operation();
    EXPECT_TRUE(waitFor([&] { return finished.count() > 0; })) << "operation did not finish";
}

QString AccountTest::accessToken(AccountManager& account) {
    bool done = false;
    QString token;
    account.accessToken(&account, [&](const QString& t) {
        token = t;
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; }));
    return token;
}

void AccountTest::writeSessionFile(const QByteArray& content, int mode) {
    QDir().mkpath(QFileInfo(sessionPath()).absolutePath());
    QFile file(sessionPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    // An explicit chmod gives the exact mode, whatever the umask or an earlier file left.
    ASSERT_EQ(::chmod(QFile::encodeName(sessionPath()).constData(), mode_t(mode)), 0);
}

void AccountTest::signInAlice(AccountManager& account) {
    run(account,
        [&] { account.signIn(QStringLiteral("alice@example.com"), QStringLiteral("secret-1")); });
    ASSERT_EQ(account.state(), AccountManager::State::SignedIn)
        << account.errorMessage().toStdString();
}

QUrl AccountTest::closedPortURL() const {
    QTcpServer server;
    // Port 0 lets the system choose a free port; once the server closes, connections to it are
    // refused.
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

} // namespace calmora::test
