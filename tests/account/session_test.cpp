// The session: its file (restore, writing), the access token and its single-flight refresh, the
// profile load and sign-out, against the backend fake.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include "account/account_test_support.h"

namespace calmora::test {
namespace {

using State = AccountManager::State;

const QString kEnded = QStringLiteral("Your session ended. Please sign in again.");
// Seconds from the start of 1970 to the start of 2001, UTC: 11323 days of 86400 s. The file counts
// expiresAt from 2001, so this is subtracted from a Unix time before the two are compared.
constexpr double kEpoch2001 = 978307200.0;

// Gives the permission bits alone, without the file type, or -1 if the file can't be examined.
// Tests use -1 as the expected mode of a file that must be gone.
int fileMode(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return -1;
    }
    return int(info.st_mode & 0777);
}

// A missing or unreadable file and text that isn't a JSON object all give an empty object, so a
// test then fails on the value it looks for.
QJsonObject readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

class SessionFile : public AccountTest {
protected:
    // A stored session whose tokens the backend fake issued for alice.
    QJsonObject issuedSession() {
        // The backend answers with names such as access_token while the file uses accessToken, so
        // the fields are carried over one by one. The expiry is an hour ahead on the test's own
        // clock, and name and avatar are left out for the rows to add.
        const QJsonObject issued = backend.issue(QStringLiteral("alice@example.com"));
        return {{"accessToken", issued.value("access_token")},
                {"refreshToken", issued.value("refresh_token")},
                {"expiresAt", double(now.toSecsSinceEpoch()) - kEpoch2001 + 3600},
                {"email", "alice@example.com"}};
    }
};

// Restoring has two steps: the file alone decides the state at once, then one profile load asks
// the backend whether the session still holds. Each row checks the result of both.
TEST_F(SessionFile, RestoreTakesOnlyAValidSessionAndChecksItOnce) {
    struct Case {
        const char* name;
        std::function<QByteArray()> content; // null: no file
        int mode;
        State state;
        // The name before any answer has arrived, so it can only come from the file.
        QString displayNameAtOnce;
        int profileLoads;
        State finalState;
        QString finalError;
        bool fileStays;
        int finalMode;
    };
    // Returns a function and not the bytes, so the tokens are issued when the row runs and not
    // while the table is being built.
    const auto with = [this](const std::function<void(QJsonObject&)>& change) {
        return [this, change] {
            QJsonObject o = issuedSession();
            change(o);
            return QJsonDocument(o).toJson();
        };
    };
    // A file that can't be parsed, lacks a token or has an expiry of the wrong type is not
    // restored and causes no request, but it stays on disk untouched. A missing name or a null
    // avatar is no obstacle. The file with mode 0644 ends at 0600, because the profile load writes
    // it anew.
    const std::vector<Case> cases = {
        {"no file", nullptr, 0600, State::SignedOut, {}, 0, State::SignedOut, {}, false, -1},
        {"corrupt",
         [] { return QByteArray("{\"accessToken\":"); },
         0600,
         State::SignedOut,
         {},
         0,
         State::SignedOut,
         {},
         true,
         0600},
        {"no refreshToken",
         with([](QJsonObject& o) { o.remove("refreshToken"); }),
         0600,
         State::SignedOut,
         {},
         0,
         State::SignedOut,
         {},
         true,
         0600},
        {"expiresAt as text",
         with([](QJsonObject& o) { o.insert("expiresAt", "soon"); }),
         0600,
         State::SignedOut,
         {},
         0,
         State::SignedOut,
         {},
         true,
         0600},
        {"name absent",
         with([](QJsonObject&) {}),
         0600,
         State::SignedIn,
         {},
         1,
         State::SignedIn,
         {},
         true,
         0600},
        {"name present",
         with([](QJsonObject& o) { o.insert("name", "Stored Name"); }),
         0600,
         State::SignedIn,
         QStringLiteral("Stored Name"),
         1,
         State::SignedIn,
         {},
         true,
         0600},
        {"readable by others",
         with([](QJsonObject& o) { o.insert("avatar", QJsonValue::Null); }),
         0644,
         State::SignedIn,
         {},
         1,
         State::SignedIn,
         {},
         true,
         0600},
        {"forged", with([](QJsonObject& o) {
             // The form is right, so this session is restored and its name shown at first. The
             // backend then refuses both the access token and the refresh, which ends the session
             // and deletes the file.
             o.insert("accessToken", "forged");
             o.insert("refreshToken", "forged");
             o.insert("name", "Forger");
         }),
         0600, State::SignedIn, QStringLiteral("Forger"), 1, State::SignedOut, kEnded, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(sessionPath());
        stub.clearRequests();
        if (c.content) {
            writeSessionFile(c.content(), c.mode);
        }
        auto account = makeAccount();
        // Nothing has waited for the network yet, so state and name here show what the file alone
        // gives.
        EXPECT_EQ(account->state(), c.state);
        EXPECT_EQ(account->displayName(), c.displayNameAtOnce);
        // Let the profile load (and for the forged session, the refresh it leads to) run out.
        EXPECT_TRUE(waitFor([&] {
            // A restored row is SignedIn from the start, so state and request count could match
            // before the answer has been handled. The backend's name is what shows that the load
            // is complete.
            return stub.requests(QStringLiteral("/auth/v1/user")).size() == c.profileLoads &&
                   account->state() == c.finalState &&
                   (c.finalState != State::SignedIn ||
                    account->displayName() == QStringLiteral("Alice Example"));
        }));
        // Exactly one load, for the forged session too: once its refresh is refused, the profile
        // isn't asked for again.
        EXPECT_EQ(stub.requests(QStringLiteral("/auth/v1/user")).size(), c.profileLoads);
        EXPECT_EQ(account->state(), c.finalState);
        EXPECT_EQ(account->errorMessage(), c.finalError);
        EXPECT_EQ(QFile::exists(sessionPath()), c.fileStays);
        EXPECT_EQ(fileMode(sessionPath()), c.finalMode);
        if (c.finalState == State::SignedIn) {
            // The profile load published the backend's name and rewrote the file.
            EXPECT_EQ(account->displayName(), QStringLiteral("Alice Example"));
            EXPECT_EQ(account->avatarURL(),
                      QUrl(QStringLiteral("https://images.example/alice.png")));
            // No row stores this name, so finding it in the file proves that it was written after
            // the profile load.
            EXPECT_EQ(readJson(sessionPath()).value("name").toString(),
                      QStringLiteral("Alice Example"));
        }
    }
}

// A broken connection says nothing about the token. Unlike a refusal, it must neither end the
// session nor start a refresh.
TEST_F(SessionFile, ProfileLoadWithoutAnswerKeepsTheSession) {
    writeSessionFile(QJsonDocument(issuedSession()).toJson());
    HttpAnswer cut;
    // The connection closes before the body is complete, so even a body with the right e-mail
    // doesn't count as an answer.
    cut.closeMidBody = true;
    cut.body = "{\"email\":\"alice@example.com\"}";
    stub.setAnswer(QStringLiteral("/auth/v1/user"), cut);
    auto account = makeAccount();
    ASSERT_TRUE(waitFor([&] { return !stub.requests(QStringLiteral("/auth/v1/user")).isEmpty(); }));
    // The request being seen doesn't mean that its failure has been handled. These 200 ms leave
    // time for that and for a refresh that should not follow.
    waitFor([&] { return false; }, 200);
    EXPECT_EQ(account->state(), State::SignedIn);
    EXPECT_TRUE(account->errorMessage().isEmpty());
    EXPECT_TRUE(stub.requests(QStringLiteral("/auth/v1/token")).isEmpty());
}

TEST_F(SessionFile, WrittenFileIsPrivateCompleteAndAlone) {
    // With an empty mask the system removes no permission bits, so 0600 and 0700 must come from
    // the account code itself. The mask belongs to the whole process and is put back right after
    // the sign-in.
    const mode_t previous = ::umask(0);
    // An account without name and avatar shows that empty values are left out of the file and not
    // stored as empty text.
    backend.accounts[QStringLiteral("alice@example.com")].name.clear();
    backend.accounts[QStringLiteral("alice@example.com")].avatar.clear();
    auto account = makeAccount();
    signInAlice(*account);
    ::umask(previous);
    EXPECT_EQ(fileMode(sessionPath()), 0600);
    EXPECT_EQ(fileMode(QFileInfo(sessionPath()).absolutePath()), 0700);
    const QJsonObject stored = readJson(sessionPath());
    QStringList keys = stored.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"accessToken", "email", "expiresAt", "refreshToken"}));
    EXPECT_DOUBLE_EQ(stored.value("expiresAt").toDouble(),
                     double(now.toSecsSinceEpoch()) + 3600 - kEpoch2001);
    EXPECT_TRUE(backend.isValidRefresh(stored.value("refreshToken").toString()));
    // Hidden files are listed as well, so a temporary file left over from writing would be found.
    EXPECT_EQ(QDir(QFileInfo(sessionPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("session.json")});
    // Restored as written: same e-mail, same tokens.
    auto again = makeAccount();
    EXPECT_EQ(again->email(), QStringLiteral("alice@example.com"));
    // The clock hasn't moved, so the token has its full hour left and is handed out as stored,
    // without a refresh.
    EXPECT_EQ(accessToken(*again), stored.value("accessToken").toString());
}

class Refresh : public AccountTest {};

// Pins the limit from both sides: a token with 60 s left is replaced, one with 61 s left is still
// handed out.
TEST_F(Refresh, RefreshesWithSixtySecondsLeftNotWithSixtyOne) {
    for (const int leftSecs : {60, 61}) {
        SCOPED_TRACE(leftSecs);
        const QDateTime start = now;
        auto account = makeAccount();
        signInAlice(*account);
        const QString first = accessToken(*account);
        stub.clearRequests();
        // Tokens last 3600 s, so the clock goes to 3540 s after the sign-in for 60 s left and to
        // 3539 s for 61. It is set back at the end of the row because the fixture shares it
        // between rows.
        now = start.addSecs(3600 - leftSecs);
        const QString token = accessToken(*account);
        EXPECT_EQ(stub.requests(QStringLiteral("/auth/v1/token")).size(), leftSecs == 60 ? 1 : 0);
        EXPECT_EQ(token == first, leftSecs == 61);
        EXPECT_TRUE(backend.isValidAccess(token));
        now = start;
    }
}

TEST_F(Refresh, TwoCallersShareOneRefresh) {
    auto account = makeAccount();
    signInAlice(*account);
    HttpAnswer delayed;
    stub.clearRequests();
    // Exactly 0 s are left, so both calls need a new token.
    now = now.addSecs(3600);
    QStringList tokens;
    // Both calls are made before events run again, so the second one finds the refresh of the
    // first still on its way and has to join it.
    for (int i = 0; i < 2; ++i) {
        account->accessToken(account.get(), [&](const QString& t) { tokens.append(t); });
    }
    ASSERT_TRUE(waitFor([&] { return tokens.size() == 2; }));
    // The fake refuses a used refresh token: a second request would have ended the session.
    EXPECT_EQ(stub.requests(QStringLiteral("/auth/v1/token")).size(), 1);
    EXPECT_FALSE(tokens[0].isEmpty());
    EXPECT_EQ(tokens[0], tokens[1]);
    EXPECT_EQ(account->state(), State::SignedIn);
    // The shared result must be stored too, since the old refresh token can't be used again after
    // a restart.
    EXPECT_EQ(readJson(sessionPath()).value("accessToken").toString(), tokens[0]);
}

// Only 400, 401 and 403 count as the backend refusing the session. Another status, such as 402 or
// 500, leaves state, name, error text and file as they were.
TEST_F(Refresh, RejectionsEndTheSessionOtherStatusesChangeNothing) {
    struct Case {
        int status;
        bool ends;
    };
    for (const Case c :
         {Case{402, false}, Case{500, false}, Case{400, true}, Case{401, true}, Case{403, true}}) {
        SCOPED_TRACE(c.status);
        stub.clearAnswer(QStringLiteral("/auth/v1/token"));
        const QDateTime start = now;
        auto account = makeAccount();
        signInAlice(*account);
        // Set only after signInAlice, whose sign-in uses the same path; for the same reason the
        // row begins by clearing the answer of the row before.
        stub.setAnswer(QStringLiteral("/auth/v1/token"),
                       HttpAnswer::json(c.status, R"({"msg":"no"})"));
        now = start.addSecs(3590);
        // The caller gets no token in either case. With a 500, the old token isn't handed out
        // although it has 10 s left, unlike when no answer comes at all.
        EXPECT_TRUE(accessToken(*account).isEmpty());
        EXPECT_EQ(account->state(), c.ends ? State::SignedOut : State::SignedIn);
        EXPECT_EQ(account->errorMessage(), c.ends ? kEnded : QString());
        EXPECT_EQ(account->displayName(), c.ends ? QString() : QStringLiteral("Alice Example"));
        EXPECT_EQ(QFile::exists(sessionPath()), !c.ends);
        now = start;
    }
}

// A refresh that gets no answer is no refusal, so the session stays in both rows. What the caller
// gets depends on whether the old token is still valid.
TEST_F(Refresh, WithoutAnswerTheOldTokenServesUntilItExpires) {
    for (const int leftSecs : {30, -10}) {
        SCOPED_TRACE(leftSecs);
        stub.clearAnswer(QStringLiteral("/auth/v1/token"));
        const QDateTime start = now;
        auto account = makeAccount();
        signInAlice(*account);
        const QString old = accessToken(*account);
        HttpAnswer cut = HttpAnswer::json(200, "{}");
        cut.closeMidBody = true;
        stub.setAnswer(QStringLiteral("/auth/v1/token"), cut);
        // 30 s left puts the clock at 3570 s, inside the refresh limit but before the expiry; -10
        // puts it at 3610 s, after it.
        now = start.addSecs(3600 - leftSecs);
        EXPECT_EQ(accessToken(*account), leftSecs > 0 ? old : QString());
        EXPECT_EQ(account->state(), State::SignedIn);
        EXPECT_TRUE(account->errorMessage().isEmpty());
        now = start;
    }
}

// A refresh belongs to the session that started it. If that session is replaced while the answer
// is on its way, the answer must not touch what came after.
TEST_F(Refresh, ResultOfAReplacedSessionIsDropped) {
    for (const bool signOut : {true, false}) {
        SCOPED_TRACE(signOut ? "sign-out" : "new sign-in");
        stub.clearAnswer(QStringLiteral("/auth/v1/token"));
        const QDateTime start = now;
        auto account = makeAccount();
        signInAlice(*account);
        now = start.addSecs(3590);
        HttpAnswer late = HttpAnswer::json(
            200,
            R"({"access_token":"late","refresh_token":"late-r","user":{"email":"alice@example.com"}})");
        // The answer is kept back until releaseHeld, which gives the test time to replace the
        // session in between.
        late.hold = true;
        stub.setAnswer(QStringLiteral("/auth/v1/token"), late);
        stub.clearRequests();
        bool done = false;
        // The caller is to receive an empty text, so the start value must differ from it to show
        // that the callback set it.
        QString token = QStringLiteral("unset");
        account->accessToken(account.get(), [&](const QString& t) {
            token = t;
            done = true;
        });
        // The refresh has to be at the server before the session changes, or there would be no
        // late answer to drop.
        ASSERT_TRUE(waitFor([&] { return stub.heldCount() == 1; }));
        if (signOut) {
            account->signOut();
        } else {
            // A new sign-in on another path while the refresh is on its way.
            const QByteArray fresh =
                QJsonDocument(backend.issue(QStringLiteral("alice@example.com")))
                    .toJson(QJsonDocument::Compact);
            // The sign-in goes to the same path as the held refresh. Without a new answer it would
            // be held as well and couldn't finish.
            stub.setAnswer(QStringLiteral("/auth/v1/token"), HttpAnswer::json(200, fresh));
            run(*account, [&] {
                account->signIn(QStringLiteral("alice@example.com"), QStringLiteral("secret-1"));
            });
        }
        // Replacing the session doesn't answer the waiting caller; that happens only once its own
        // refresh comes back.
        EXPECT_FALSE(done);
        stub.releaseHeld();
        ASSERT_TRUE(waitFor([&] { return done; }));
        // The caller gets nothing even when a new session exists, as its request was made for the
        // old one.
        EXPECT_EQ(token, QString());
        EXPECT_EQ(account->state(), signOut ? State::SignedOut : State::SignedIn);
        // After a sign-out, the late answer must not write the session file again.
        EXPECT_EQ(QFile::exists(sessionPath()), !signOut);
        if (!signOut) {
            EXPECT_NE(readJson(sessionPath()).value("accessToken").toString(),
                      QStringLiteral("late"));
        }
        now = start;
    }
}

TEST_F(Refresh, AnswerWithoutUserKeepsEmailNameAndAvatar) {
    auto account = makeAccount();
    signInAlice(*account);
    // With no user in the answer, e-mail, name and avatar can only come from the session that is
    // being refreshed.
    stub.setAnswer(
        QStringLiteral("/auth/v1/token"),
        HttpAnswer::json(200, R"({"access_token":"n","refresh_token":"nr","expires_in":"60"})"));
    now = now.addSecs(3600);
    EXPECT_EQ(accessToken(*account), QStringLiteral("n"));
    EXPECT_EQ(account->email(), QStringLiteral("alice@example.com"));
    EXPECT_EQ(account->displayName(), QStringLiteral("Alice Example"));
    EXPECT_EQ(account->avatarURL(), QUrl(QStringLiteral("https://images.example/alice.png")));
    // "expires_in" as text counts as 3600 s.
    EXPECT_DOUBLE_EQ(readJson(sessionPath()).value("expiresAt").toDouble(),
                     double(now.toSecsSinceEpoch()) + 3600 - kEpoch2001);
}

class SignOut : public AccountTest {};

// A token that is still fresh goes straight to the logout: one request and no refresh before it.
TEST_F(SignOut, FreshTokenLogsOutAtOnce) {
    auto account = makeAccount();
    signInAlice(*account);
    // Read now, because after signOut there is no session left to ask for it.
    const QString token = accessToken(*account);
    stub.clearRequests();
    account->signOut();
    // Checked without waiting: state, file and name are cleared within the call, before the
    // backend has heard of it.
    EXPECT_EQ(account->state(), State::SignedOut);
    EXPECT_FALSE(QFile::exists(sessionPath()));
    EXPECT_TRUE(account->displayName().isEmpty());
    ASSERT_TRUE(waitFor([&] { return !backend.isValidAccess(token); }));
    EXPECT_EQ(stub.requests().size(), 1);
}

// The backend can only log out a token it still accepts, so an expired one is first exchanged for
// a new one that serves for the logout alone.
TEST_F(SignOut, ExpiredTokenIsRefreshedFirstThenLoggedOut) {
    auto account = makeAccount();
    signInAlice(*account);
    // Taken from the file before signOut deletes it, to check later that this token was used up.
    const QString refresh = readJson(sessionPath()).value("refreshToken").toString();
    stub.clearRequests();
    // 4000 s is 400 s past the end of the token.
    now = now.addSecs(4000);
    account->signOut();
    // The local sign-out does not wait for the network.
    EXPECT_EQ(account->state(), State::SignedOut);
    EXPECT_FALSE(QFile::exists(sessionPath()));
    // The order matters: the refresh must come first, since the logout carries the token it
    // returns.
    ASSERT_TRUE(waitFor([&] { return stub.requests().size() == 2; }));
    const HttpRequest r = stub.requests()[0];
    EXPECT_EQ(r.path, QStringLiteral("/auth/v1/token"));
    EXPECT_EQ(r.queryItems().queryItemValue(QStringLiteral("grant_type")),
              QStringLiteral("refresh_token"));
    EXPECT_FALSE(backend.isValidRefresh(refresh));
    const HttpRequest logout = stub.requests()[1];
    EXPECT_EQ(logout.path, QStringLiteral("/auth/v1/logout"));
    // Skips the 7 characters of "Bearer " to leave the token alone.
    const QString bearer = QString::fromUtf8(logout.header("Authorization").mid(7));
    EXPECT_NE(bearer, QString());
    // The refreshed token was the one logged out: the fake no longer knows it.
    waitFor([&] { return false; }, 100);
    EXPECT_FALSE(backend.isValidAccess(bearer));
    // Checked again after the refresh has answered: its new tokens must not bring the session or
    // its file back.
    EXPECT_EQ(account->state(), State::SignedOut);
    EXPECT_FALSE(QFile::exists(sessionPath()));
}

TEST_F(SignOut, WithoutSessionSendsNothingAndRemovesTheFile) {
    // Restoring leaves a file it can't read where it is, so there is something on disk although
    // nobody is signed in.
    writeSessionFile("not a session");
    auto account = makeAccount();
    account->setStateForTesting(State::SignedOut);
    // A failed sign-in leaves an error text behind, so the test can see signOut clear it; the
    // ASSERT makes sure that the text was there.
    run(*account, [&] { account->signIn(QStringLiteral("x@example.com"), QStringLiteral("bad")); });
    ASSERT_FALSE(account->errorMessage().isEmpty());
    stub.clearRequests();
    account->signOut();
    waitFor([&] { return false; }, 100);
    EXPECT_TRUE(stub.requests().isEmpty());
    // The file goes even though it never held a session: signOut doesn't make the removal depend
    // on being signed in.
    EXPECT_FALSE(QFile::exists(sessionPath()));
    EXPECT_EQ(account->state(), State::SignedOut);
    EXPECT_TRUE(account->errorMessage().isEmpty());
}

} // namespace
} // namespace calmora::test
