// The update check against an HTTP stub on 127.0.0.1, with an injected clock.
#include "app/update_checker.h"
#include "support/app_test_environment.h"
#include "support/http_stub.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

using namespace calmora;
using calmora::test::HttpAnswer;
using calmora::test::HttpStub;
using State = UpdateChecker::State;

namespace {

const QString kFeed = QStringLiteral("/downloads/latest.json");

// Stands in for the browser. QDesktopServices invokes the handler by slot name, so open() has to
// be a slot of a Q_OBJECT class that takes a QUrl.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class UpdateCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The version is process-wide. With none set, currentVersion() is 1.0.0, the version that
        // the feed answers below are compared with.
        QCoreApplication::setApplicationVersion(QString());
        ASSERT_TRUE(stub.start());
    }
    std::unique_ptr<UpdateChecker> makeChecker(QUrl base = {}) {
        if (base.isEmpty()) base = stub.baseURL();
        // The closure reads now at the time of each call, so a test moves the clock by assigning
        // to now. It holds the fixture's address, so the checker must not outlive the fixture.
        return std::make_unique<UpdateChecker>(base, [this] { return now; });
    }
    // Waits until the check that is running has ended.
    static void awaitResult(UpdateChecker& checker) {
        // The signal of a check that has already ended will not come again; waiting for it would
        // run into the 20 s limit.
        if (checker.state() != State::Checking) return;
        QSignalSpy changed(&checker, &UpdateChecker::stateChanged);
        ASSERT_TRUE(changed.wait(20000));
    }

    HttpStub stub;
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
};

TEST(UpdateCheckerVersions, ComparesNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Pieces compare as numbers, from the left: 1.10 is newer than 1.9 because 10 > 9, although as
    // text it would sort lower. Missing pieces count as 0, so 1.2 equals 1.2.0, and "release2"
    // becomes 0, which is below 1.
    const Case cases[] = {
        {"1.10", "1.9", true},
        {"1.2", "1.2.0", false},
        {"1.2.1", "1.2", true},
        {"2.0-beta", "1.9", true}, // "0-beta" counts as 0
        {"release2", "1.0", false},
        {"1.4.2", "1.4.2", false},
        {"1.0", "1.10", false},
        {"1. 2", "1.1", false}, // " 2" is not a number: 0
        {"1.+3", "1.2", true},
        {"1.-1", "1.0", false},
        {"18446744073709551616", "1", false}, // 2^64 does not fit: 0
        {"9223372036854775807", "1", true},   // 2^63 - 1 does
        {"1..2", "1.2", false},               // empty pieces are dropped
        {"", "0.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(UpdateChecker::isNewer(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.newer);
    }
}

TEST(UpdateCheckerVersions, RunningVersionIsTheApplicationsOrOneZeroZero) {
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(UpdateChecker::currentVersion(), QStringLiteral("1.0.0"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.3.4"));
    EXPECT_EQ(UpdateChecker::currentVersion(), QStringLiteral("2.3.4"));
    // Put back, because the setting would otherwise reach later tests in the process.
    QCoreApplication::setApplicationVersion(QString());
}

// The verdict depends on the body, not on the HTTP status: a 503 with a valid version still gives
// Available. A body that is not an object with a text version, or that does not arrive whole,
// gives Failed and leaves availableVersion() empty.
TEST_F(UpdateCheckerTest, FeedAnswersGiveTheirStates) {
    struct Case {
        const char* what;
        HttpAnswer answer;
        State expected;
        const char* version;
    };
    HttpAnswer stall;
    stall.stall = true;
    // The body would mean Available if it arrived whole, so Failed shows that a cut reply is not
    // used.
    HttpAnswer cut = HttpAnswer::json(200, R"({"version":"9.9.9","notes":"a long text"})");
    cut.closeMidBody = true;
    HttpAnswer huge;
    huge.hugeBodyBytes = 10 * 1024 * 1024;
    HttpAnswer html;
    html.body = "<html><body>Not here</body></html>";
    const Case cases[] = {
        {"newer", HttpAnswer::json(200, R"({"version":"1.0.1"})"), State::Available, "1.0.1"},
        {"equal", HttpAnswer::json(200, R"({"version":"1.0.0"})"), State::UpToDate, ""},
        {"older", HttpAnswer::json(200, R"({"version":"0.9"})"), State::UpToDate, ""},
        {"error status with a version", HttpAnswer::json(503, R"({"version":"2.0"})"),
         State::Available, "2.0"},
        {"other members ignored", HttpAnswer::json(200, R"({"x":[1],"version":"3"})"),
         State::Available, "3"},
        {"html", html, State::Failed, ""},
        {"array", HttpAnswer::json(200, R"([{"version":"2.0"}])"), State::Failed, ""},
        {"numeric version", HttpAnswer::json(200, R"({"version":2})"), State::Failed, ""},
        {"empty body", HttpAnswer::json(200, ""), State::Failed, ""},
        {"10 MiB body", huge, State::Failed, ""},
        {"stalled", stall, State::Failed, ""},
        {"closed mid-body", cut, State::Failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stub.setAnswer(kFeed, c.answer);
        auto checker = makeChecker();
        // Ends the stalled case after 300 ms, far within the 20 s that awaitResult() allows.
        checker->setTransferTimeout(std::chrono::milliseconds(300));
        checker->check();
        // check() enters Checking before it returns. awaitResult() relies on this, as it returns
        // at once in any other state.
        EXPECT_EQ(checker->state(), State::Checking);
        awaitResult(*checker);
        EXPECT_EQ(checker->state(), c.expected);
        EXPECT_EQ(checker->availableVersion(), QString::fromUtf8(c.version));
    }
    // The stub collects requests over the whole loop; the first one stands for the rest.
    const auto requests = stub.requests(kFeed);
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.front().method, "GET");
    EXPECT_EQ(requests.front().header("cache-control"), "no-cache");
}

TEST_F(UpdateCheckerTest, ClosedPortFails) {
    // Listening on a port chosen by the system and closing it again gives a port number where
    // nobody answers.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    auto checker = makeChecker(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    checker->check();
    awaitResult(*checker);
    EXPECT_EQ(checker->state(), State::Failed);
}

TEST_F(UpdateCheckerTest, FeedPathHasOneSlashHoweverTheBaseEnds) {
    stub.setAnswer(QStringLiteral("/site/downloads/latest.json"),
                   HttpAnswer::json(200, R"({"version":"5"})"));
    stub.setAnswer(kFeed, HttpAnswer::json(200, R"({"version":"5"})"));
    const QString base = stub.baseURL().toString();
    // Slashes at the end of the base are dropped before the feed path is added: "/site//" must ask
    // for /site/downloads/latest.json, the same as "/site". The assertions run on the path that
    // the stub received.
    for (const QString& url :
         {base, base + "/", base + "/site", base + "/site/", base + "/site//"}) {
        SCOPED_TRACE(url.toStdString());
        stub.clearRequests();
        auto checker = makeChecker(QUrl(url));
        checker->check();
        awaitResult(*checker);
        EXPECT_EQ(checker->state(), State::Available);
        ASSERT_EQ(stub.requests().size(), 1);
        EXPECT_TRUE(stub.requests().front().path.endsWith(kFeed));
        EXPECT_FALSE(stub.requests().front().path.contains(QStringLiteral("//")));
    }
}

// The cases share one checker and build on each other, so their order matters. 5 h 59 min is 21540
// s, below the 21600 s of six hours, and does not run. The forced check at 0 s sets the last check
// to start again, so 21600 s after start is exactly six hours and runs.
TEST_F(UpdateCheckerTest, ChecksAtMostEverySixHoursUnlessForced) {
    stub.setAnswer(kFeed, HttpAnswer::json(200, R"({"version":"1.0.0"})"));
    auto checker = makeChecker();
    const QDateTime start = now;
    checker->check();
    awaitResult(*checker);
    struct Case {
        const char* what;
        qint64 secondsAfterStart;
        bool force;
        bool runs;
    };
    const Case cases[] = {
        {"5 h 59 min later", 5 * 3600 + 59 * 60, false, false},
        {"clock went back", -60, false, false},
        {"forced at once", 0, true, true},
        {"6 h after that", 6 * 3600, false, true},
    };
    // Counts the check made before the loop.
    qsizetype expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        now = start.addSecs(c.secondsAfterStart);
        checker->check(c.force);
        if (c.runs) {
            ++expected;
            // The time of the last check is taken when the check begins, not when the reply comes.
            EXPECT_EQ(checker->lastCheck(), now);
        }
        // Returns at once when the check was skipped, as the state is then not Checking.
        awaitResult(*checker);
        EXPECT_EQ(stub.requests(kFeed).size(), expected);
    }
}

// Force skips the six-hour interval but does not start a second request beside a running one. The
// 200 ms delay keeps the first request open during the second call.
TEST_F(UpdateCheckerTest, ForcedCheckWhileCheckingDoesNothing) {
    HttpAnswer slow = HttpAnswer::json(200, R"({"version":"1.0.0"})");
    slow.delayMs = 200;
    stub.setAnswer(kFeed, slow);
    auto checker = makeChecker();
    checker->check(true);
    checker->check(true);
    awaitResult(*checker);
    EXPECT_EQ(checker->state(), State::UpToDate);
    EXPECT_EQ(stub.requests(kFeed).size(), 1);
}

TEST_F(UpdateCheckerTest, DownloadOpensTheInstallPageWithDlAfterExistingItems) {
    UrlCatcher catcher;
    // From here https addresses go to the catcher and no browser opens. The handler is
    // process-wide and points at a local object, so it has to be unset before the test returns.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    struct Case {
        const char* base;
        const char* expected;
    };
    // The last base shows both rules: /install goes after the existing path /app, and dl=1 goes
    // after the query item that is already there.
    const Case cases[] = {
        {"https://calmora.invalid", "https://calmora.invalid/install?dl=1"},
        {"https://calmora.invalid/", "https://calmora.invalid/install?dl=1"},
        {"https://calmora.invalid/app?ref=menu",
         "https://calmora.invalid/app/install?ref=menu&dl=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        catcher.urls.clear();
        UpdateChecker checker(QUrl(QString::fromUtf8(c.base)), [this] { return now; });
        checker.download();
        ASSERT_EQ(catcher.urls.size(), 1);
        EXPECT_EQ(catcher.urls.front().toString(), QString::fromUtf8(c.expected));
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

TEST_F(UpdateCheckerTest, LateReplyAfterTheCheckerIsGoneChangesNothing) {
    HttpAnswer slow = HttpAnswer::json(200, R"({"version":"7"})");
    slow.delayMs = 100;
    stub.setAnswer(kFeed, slow);
    auto checker = makeChecker();
    checker->check();
    // Destroys the checker while its request is open. The 300 ms wait then keeps the event loop
    // running past the stub's 100 ms delay; the test passes if nothing touches the destroyed
    // checker in a way that crashes.
    checker.reset();
    QTest::qWait(300); // the stub answers into a closed connection
    SUCCEED();
}

} // namespace

#include "update_checker_test.moc"
