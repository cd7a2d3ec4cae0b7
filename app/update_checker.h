// Asks the product website whether a newer version exists, and opens its download page.
//
// The feed is "downloads/latest.json" below the website's base URL: a JSON object whose string
// member "version" names the latest version ("1.4.2"). Any answer whose body holds that member
// counts, whatever its HTTP status; every other outcome (no connection, time-out, a body over
// 64 KiB, not JSON, not an object, no such member, not a string) is `Failed`. The version text is
// the website's: views show it as plain text, never as markup.
//
// Threads: main thread only; the network reply ends on it, with the checker as its context, so a
// reply that outlives the checker changes nothing.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace calmora {

class UpdateChecker : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    // The version named by the feed while the state is Available; empty otherwise.
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY stateChanged)
    // When the last check started; invalid before the first.
    Q_PROPERTY(QDateTime lastCheck READ lastCheck NOTIFY lastCheckChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)

public:
    enum class State {
        Available, // the feed names a newer version (availableVersion)
        Idle,      // no check has run yet
        Checking,  // a request is under way
        UpToDate,  // the feed's version is not newer than the running one
        Failed,    // fetching or reading the feed failed
    };
    Q_ENUM(State)

    using Clock = std::function<QDateTime()>;

    static constexpr qint64 kMinimumIntervalSeconds = 6 * 60 * 60;
    static constexpr qint64 kMaximumFeedBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kTransferTimeout{15000};

    // The configured website (Calmora::websiteURL()) and the system clock.
    explicit UpdateChecker(QObject* parent = nullptr);
    UpdateChecker(QUrl websiteURL, Clock clock, QObject* parent = nullptr);
    ~UpdateChecker() override;

    State state() const { return m_state; }
    QString availableVersion() const { return m_availableVersion; }
    QDateTime lastCheck() const { return m_lastCheck; }

    // Fetches the feed, unless a check runs (also when forced) or, unforced, the last one started
    // less than six hours ago (or in the future: the clock went back).
    Q_INVOKABLE void check(bool force = false);
    // Opens the download page (the website's "install" with the query item dl=1 after any
    // existing ones) in the user's browser.
    Q_INVOKABLE void download();

    // The running application's version: QCoreApplication::applicationVersion(), "1.0.0" when
    // empty.
    static QString currentVersion();
    // Whether version a is newer than b: both split at "." (empty pieces dropped), each piece an
    // optional sign and decimal digits that fit a signed 64-bit number, anything else 0; compared
    // position by position over the longer list (missing positions 0).
    Q_INVOKABLE static bool isNewer(const QString& a, const QString& b);

    // The version a feed body names: its object's string member "version". None for a body over
    // kMaximumFeedBytes, not JSON, not an object, without that member or with one that is not a
    // string.
    static std::optional<QString> feedVersion(const QByteArray& body);

    // The feed's and the download page's URLs for a website base (one "/" between the parts).
    static QUrl feedURL(const QUrl& websiteURL);
    static QUrl downloadURL(const QUrl& websiteURL);

    // Tests: a shorter transfer time-out than kTransferTimeout.
    void setTransferTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

signals:
    void stateChanged();
    void lastCheckChanged();

private:
    void finish(QNetworkReply* reply);
    void setState(State state, const QString& version = {});

    QUrl m_website;
    Clock m_clock;
    QNetworkAccessManager* m_network = nullptr;
    State m_state = State::Idle;
    QString m_availableVersion;
    QDateTime m_lastCheck;
    std::chrono::milliseconds m_timeout = kTransferTimeout;
    bool m_tooLarge = false;
};

} // namespace calmora
