/*
 * Fetches a small JSON feed, compares the version it names with the running one and publishes the
 * outcome as a state. check() starts the request and leaves the state at Checking; finish() ends
 * it, by way of feedVersion() and isNewer(), in Available, UpToDate or Failed. The Checking state
 * doubles as the lock that keeps a second request from starting. State and version change together
 * in setState(), and the time of the last start limits unforced checks.
 */
#include "app/update_checker.h"

#include "app/configuration.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>

namespace calmora {

namespace {

// `base` with `relative` appended to its path, with exactly one "/" between them.
QUrl appendingPath(const QUrl& base, const QString& relative) {
    // Copying the base keeps its query. A path of "/app//" with "install" gives "/app/install",
    // and an empty path gives "/install".
    QUrl url = base;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QLatin1Char('/') + relative);
    return url;
}

// A piece of a version: an optional sign and digits that fit a signed 64-bit number, else 0.
// (QString::toLongLong alone would also take surrounding white space.)
qint64 versionPiece(const QString& piece) {
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    // The whole piece must match, so "4-beta" counts as 0 and not as 4.
    if (!pattern.match(piece).hasMatch()) return 0;
    bool ok = false;
    const qint64 value = piece.toLongLong(&ok, 10);
    return ok ? value : 0;
}

} // namespace

UpdateChecker::UpdateChecker(QObject* parent)
    : UpdateChecker(
          Calmora::websiteURL(), [] { return QDateTime::currentDateTimeUtc(); }, parent) {}

UpdateChecker::UpdateChecker(QUrl websiteURL, Clock clock, QObject* parent)
    : QObject(parent), m_website(std::move(websiteURL)), m_clock(std::move(clock)),
      m_network(new QNetworkAccessManager(this)) {}

UpdateChecker::~UpdateChecker() = default;

QUrl UpdateChecker::feedURL(const QUrl& websiteURL) {
    return appendingPath(websiteURL, QStringLiteral("downloads/latest.json"));
}

QUrl UpdateChecker::downloadURL(const QUrl& websiteURL) {
    QUrl url = appendingPath(websiteURL, QStringLiteral("install"));
    // Starts from the query already in the URL, so lang=de becomes lang=de&dl=1.
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("dl"), QStringLiteral("1"));
    url.setQuery(query);
    return url;
}

QString UpdateChecker::currentVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

bool UpdateChecker::isNewer(const QString& a, const QString& b) {
    const QStringList left = a.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const QStringList right = b.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const qsizetype n = std::max(left.size(), right.size());
    // The first differing position decides, by number and not by text: 1.10.0 is newer than 1.9.3
    // since 10 > 9. 1.4 and 1.4.0 are equal, as the missing piece counts as 0.
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 x = i < left.size() ? versionPiece(left[i]) : 0;
        const qint64 y = i < right.size() ? versionPiece(right[i]) : 0;
        if (x != y) return x > y;
    }
    return false;
}

void UpdateChecker::setState(State state, const QString& version) {
    // Callers that name no version pass an empty one, so leaving Available also clears the
    // version.
    if (state == m_state && version == m_availableVersion) return;
    m_state = state;
    m_availableVersion = version;
    emit stateChanged();
}

void UpdateChecker::check(bool force) {
    if (m_state == State::Checking) return;
    const QDateTime now = m_clock();
    if (!force && m_lastCheck.isValid()) {
        const qint64 since = m_lastCheck.secsTo(now);
        if (since < 0 || since < kMinimumIntervalSeconds) return;
    }
    // Set at the start, so a failed check also counts toward the six hours. After a start at
    // 08:00, an unforced call at 13:59:59 returns and one at 14:00:00 goes ahead.
    m_lastCheck = now;
    emit lastCheckChanged();
    setState(State::Checking);

    QNetworkRequest request(feedURL(m_website));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setRawHeader("Cache-Control", "no-cache");
    request.setTransferTimeout(static_cast<int>(m_timeout.count()));
    QNetworkReply* reply = m_network->get(request);
    // A feed is a few bytes: a larger body is not the feed, and is not read to its end.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
        if (received > kMaximumFeedBytes || total > kMaximumFeedBytes) {
            // Marked before abort(), because abort() emits finished() and so runs finish() before
            // it returns.
            reply->setProperty("calmoraTooLarge", true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finish(reply); });
}

void UpdateChecker::finish(QNetworkReply* reply) {
    // Deleted later and not at once, as this runs inside the reply's own signal.
    reply->deleteLater();
    std::optional<QString> version;
    // An answer counts by its body whatever its status; without an answer there is none.
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
                          reply->error() != QNetworkReply::OperationCanceledError &&
                          reply->error() != QNetworkReply::TimeoutError;
    // One byte over the limit is asked for, so that feedVersion() sees 65537 bytes and rejects the
    // body instead of parsing a cut-off one.
    if (answered && !reply->property("calmoraTooLarge").toBool())
        version = feedVersion(reply->read(kMaximumFeedBytes + 1));
    if (!version)
        setState(State::Failed);
    else if (isNewer(*version, currentVersion()))
        setState(State::Available, *version);
    else
        setState(State::UpToDate);
}

std::optional<QString> UpdateChecker::feedVersion(const QByteArray& body) {
    if (body.size() > kMaximumFeedBytes) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonValue value = document.object().value(QLatin1String("version"));
    if (!value.isString()) return std::nullopt;
    // An empty text is accepted too; isNewer() then reads it as all zeros.
    return value.toString();
}

void UpdateChecker::download() {
    QDesktopServices::openUrl(downloadURL(m_website));
}

} // namespace calmora
